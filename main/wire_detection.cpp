#include "detection/ipreputation/ip_reputation.h"
#include "main/wiring.h"

namespace dorrik {

void WireDetection(StartupSeams&) { RegisterIpReputationModule(); }

}  // namespace dorrik
