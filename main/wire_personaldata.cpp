#include "commands/pii_commands.h"
#include "core/settings/env.h"
#include "identity/metadata_services.h"
#include "main/wiring.h"
#include "personaldata/metadata/api_config_file.h"
#include "personaldata/metadata/api_path_lookup.h"
#include "personaldata/metadata/metadata_config.h"
#include "personaldata/metadata/metadata_values.h"
#include "personaldata/pii/pii_policy.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"

namespace dorrik {

void WirePersonalData(StartupSeams&) {
  RegisterModuleSlots(ModulesID::PII, PIIModuleSlots([] { return PIIOptions{Env.PIIApiKeyValue}; }));
  commands::RegisterPIICommands();

  // The session module's policy update reads the application's API file,
  // header lists and metadata locations through its table. The
  // environment is read after the wiring, so the switch is taken per call.
  MetaDataServices services;
  services.smartDetectionReadAPIConfig = [](const SystemPolicyObject& app) {
    return metadata::smartDetectionReadAPIConfig(app, {.disableServiceTagging = Env.DisableServiceTagging});
  };
  services.smartDetectionUpdateHeadersToPopulate = metadata::smartDetectionUpdateHeadersToPopulate;
  services.smartDetectionUpdateMetaDataConfig = metadata::smartDetectionUpdateMetaDataConfig;
  services.OverrideResponseCode = OverrideResponseCode;
  SetMetaDataServices(std::move(services));
  // Every record's API pattern and path parameters.
  Seams().getAPIPathParams = metadata::getAPIPathParams;
}

}  // namespace dorrik
