#include "detection/ipreputation/ip_reputation.h"
#include "detection/openapi_module/openapi_module.h"
#include "main/wiring.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

void WireDetection(StartupSeams&) {
  RegisterIpReputationModule();
  RegisterModuleSlots(ModulesID::APIValidator, openapi::OpenAPIModuleSlots());
}

}  // namespace dorrik
