// The personal-data module's policy side: the registry row's slots, the
// per-application policy update that builds `PIIConfigType` from the
// application's "anonymizer" settings and its entity-info file, and the
// static rule caches built from the rules.
//
//   RegisterModuleSlots(ModulesID::PII, PIIModuleSlots([] { return PIIOptions{Env.PIIApiKeyValue}; }));
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "personaldata/pii/pii_types.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct SystemPolicyObject;

// What the module takes from the process settings.
struct PIIOptions {
  std::string APIKeyValue = "plumcat";  // PII_API_KEY_VALUE
};

// The row's slots: init, the data handler (piiDataHandlerWrapper), policy
// update, timer and debug dump. `options` is asked at every policy update
// (the settings are read after the slots are registered).
ModuleSlots PIIModuleSlots(std::function<PIIOptions()> options);

bool piiInit();
void piiTimer();
void piiDebugDump();

// Builds the application's policy object and, when the module is enabled,
// replaces the application's static and skip caches. Always ok; the
// object's version is the integer "anonymizer.version" (0 when missing or
// not a number), none for a disabled module.
PolicyUpdateResult piiPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                   const PIIOptions& options);

// Header lists split at every single blank, lower-cased, each with Redact
// on. The first replaces the map, the second adds to it.
void piiPopulateDisabledHeaders(PIIConfigType& config, std::string_view text);
void piiPopulateRedactHeaders(PIIConfigType& config, std::string_view text);

// The rules and entity settings of the application object's
// "anonymizer.entity-info", then of its entity-info file.
void piiPopulateEntityInfo(const SystemPolicyObject& app, PIIConfigType& config);
// Applies one entity-info object.
void piiUpdateEntityInfo(const boost::json::object& info, PIIConfigType& config);

// Fills `cache` (empty) from the rules of `config` whose action is `action`.
void piiCreateCacheFromConfig(piiAPICacheType& cache, StaticAction action, const PIIConfigType& config);

struct PIIMaskingInfo {
  int32_t mask = 0;        // the mask character; 0: none
  int64_t characters = 0;  // how many bytes are masked
  EnObjective objective = anonymized;
};
// The entity settings of `pii_type`, or the policy's defaults.
PIIMaskingInfo piiGetMaskingInfo(std::string_view pii_type, const PIIConfigType& config);

}  // namespace dorrik
