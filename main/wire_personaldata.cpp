#include "commands/location_cache_commands.h"
#include "commands/pii_commands.h"
#include "core/settings/env.h"
#include "identity/metadata_services.h"
#include "main/wiring.h"
#include "personaldata/metadata/api_config_file.h"
#include "personaldata/metadata/api_path_lookup.h"
#include "personaldata/metadata/location_cache.h"
#include "personaldata/metadata/metadata_config.h"
#include "personaldata/metadata/metadata_names.h"
#include "personaldata/metadata/metadata_values.h"
#include "personaldata/metadata/redaction.h"
#include "personaldata/metadata/token_parse.h"
#include "personaldata/metadata/user_info.h"
#include "personaldata/pii/pii_policy.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"

namespace dorrik {

void WirePersonalData(StartupSeams&) {
  RegisterModuleSlots(ModulesID::PII, PIIModuleSlots([] { return PIIOptions{Env.PIIApiKeyValue}; }));
  commands::RegisterPIICommands();
  commands::RegisterLocationCacheCommands();

  // The session module's policy update reads the application's API file,
  // header lists and metadata locations through its table. The
  // environment is read after the wiring, so the switch is taken per call.
  MetaDataServices services;
  services.smartDetectionReadAPIConfig = [](const SystemPolicyObject& app) {
    return metadata::smartDetectionReadAPIConfig(app, {.disableServiceTagging = Env.DisableServiceTagging});
  };
  services.smartDetectionUpdateHeadersToPopulate = metadata::smartDetectionUpdateHeadersToPopulate;
  services.smartDetectionUpdateMetaDataConfig = metadata::smartDetectionUpdateMetaDataConfig;
  // The session row's data handler reads values, tokens and claims.
  services._getMetaDataFromLocation = _getMetaDataFromLocation;
  services.metaDataParseGetAndCacheToken = [](NormalizedMsgInfo& rec, std::string_view value,
                                              std::string_view key_name, const MetaDataType& loc) {
    return metaDataParseGetAndCacheToken(rec, value, key_name, loc);
  };
  services.metaDataGetTokenFieldValue = metaDataGetTokenFieldValue;
  services.metaDataUpdateRedactionList = metaDataUpdateRedactionList;
  services.metaDataGetUserInfo = metaDataGetUserInfo;
  services.IsValidUserId = IsValidUserId;
  services.OverrideResponseCode = OverrideResponseCode;
  services.metaDataLocationTypeToString = metaDataLocationTypeToString;
  services._metaDataTokenFormatToString = _metaDataTokenFormatToString;
  // The four learned-location caches: the session module learns and reads
  // its session-key locations, and its policy update empties an
  // application's lists.
  auto cache_services = [](std::string_view name) {
    LocationCache* cache = LocationCacheNamed(name);
    LocationCacheServices s;
    s.ClearApp = [cache](std::string_view app) { cache->ClearApp(app); };
    s.Size = [cache] { return cache->Size(); };
    s.Get = [cache](std::string_view app, uint64_t api_id) { return cache->Get(app, api_id); };
    s.Set = [cache](std::string_view app, uint64_t api_id, const MetaDataType& loc) { cache->Set(app, api_id, loc); };
    return s;
  };
  services.authSessionKeyCache = cache_services("auth_session_key");
  services.sessionKeyCache = cache_services("session_key");
  services.userIdCache = cache_services("user_id");
  services.userRoleCache = cache_services("user_role");
  SetMetaDataServices(std::move(services));
  // Every record's API pattern and path parameters.
  Seams().getAPIPathParams = metadata::getAPIPathParams;
}

}  // namespace dorrik
