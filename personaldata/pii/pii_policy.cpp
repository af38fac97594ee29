/*
 * Turns an app's policy into a PIIConfigType and two rule caches per app, one for parameters to
 * anonymize and one for parameters to skip. piiPolicyUpdate drives it: header lists first, then
 * entity settings from the policy itself and from a JSON file, then the caches, which are built
 * from the static rules just read. The finished config is published as a pointer to const, so all
 * changes to it must come before that. PIIModuleSlots connects these steps to the module
 * framework.
 */
#include "personaldata/pii/pii_policy.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include <boost/json/parse.hpp>

#include "core/http/headers.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "personaldata/pii/pii_cache.h"
#include "personaldata/pii/pii_datapath.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// A string member of an entity-info object; anything else counts as
// missing.
std::optional<std::string_view> Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Numbers and booleans count as missing too, so "count": 5 is ignored while "count": "5" is
  // read. The returned view points into the JSON object and must not outlive it.
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// The first code point of UTF-8 text; `fallback` for an empty text. A
// broken sequence gives its first byte.
int32_t FirstChar(std::string_view s, int32_t fallback) {
  if (s.empty()) return fallback;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // The high bits of the lead byte give the sequence length: 0xE2 >> 4 is 0xE, so three bytes. A
  // stray continuation byte such as 0x82 matches no pattern and gets 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 1 || len == 0 || s.size() < static_cast<size_t>(len)) return b0;
  // Strips the length marker from the lead byte, then each further byte adds six bits. For E2 82
  // AC: 0xE2 & 0x0F is 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 = 8364, the euro sign.
  int32_t cp = b0 & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// A missing setting takes the fallback silently; one that is present but does not parse is logged
// first.
int64_t DecimalSetting(const json::object& info, const char* key, int64_t fallback) {
  auto v = Text(info, key);
  if (!v) return fallback;
  std::string err;
  if (auto n = settings::ParseDecimal(*v, &err)) return *n;
  LError(nullptr, "Invalid policy param global.anonymizer.entity-info.", key, ", defaulting...err:", err);
  return fallback;
}

// A missing setting means drop; any text other than exactly "drop" means pass.
ErrorAction ActionSetting(const json::object& info, const char* key) {
  auto v = Text(info, key);
  if (!v || *v == "drop") return ErrorAction::drop;
  return ErrorAction::ErrorActionPass;
}

// DisabledHeaders must already hold a map, since it is dereferenced here. Names are stored in
// lower case, so lookups have to use lower case as well.
void AddHeaders(PIIConfigType& config, std::string_view text) {
  if (text.empty()) return;
  for (std::string_view word : settings::Split(text, ' '))
    (*config.DisabledHeaders)[settings::ToLower(word)] = PIIHeaderActionsType{true};
}

std::string AppText(const SystemPolicyObject& app, std::string_view key) {
  return std::string(app.GetAppVal(key).value_or(std::string_view{}));
}

}  // namespace

bool piiInit() { return true; }
void piiTimer() {}
void piiDebugDump() {}

ModuleSlots PIIModuleSlots(std::function<PIIOptions()> options) {
  ModuleSlots s;
  s.init = piiInit;
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*,
              const ModulePolicyObjType& app) {
    // The config is only borrowed: what PolicyObjAs returns lives until the handler has finished,
    // so the handler must not keep the pointer.
    return piiDataHandlerWrapper(rec, PolicyObjAs<PIIConfigType>(app.PolicyObj).get());
  };
  // The options callback runs at every policy update, not once at registration, so each new config
  // gets current values. An empty callback gives default options.
  s.policy = [options = std::move(options)](const SystemPolicyObject& app, const ModulePolicyInfoType& previous) {
    return piiPolicyUpdate(app, previous, options ? options() : PIIOptions{});
  };
  s.timer = piiTimer;
  s.dump = piiDebugDump;
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    if (auto c = PolicyObjAs<PIIConfigType>(obj)) return PIIConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

void piiPopulateDisabledHeaders(PIIConfigType& config, std::string_view text) {
  // Starts a new map and discards earlier names, so this has to run before
  // piiPopulateRedactHeaders, which adds to the same map.
  config.DisabledHeaders.emplace();
  AddHeaders(config, text);
}

void piiPopulateRedactHeaders(PIIConfigType& config, std::string_view text) {
  if (!config.DisabledHeaders) config.DisabledHeaders.emplace();
  AddHeaders(config, text);
}

// May run twice on one config, first for the policy's own settings and then for the file. Single
// settings are assigned on each call, so the later call decides: "count" of "5" in the policy and
// no "count" in the file ends as 1. Entities and static rules from the first call remain.
void piiUpdateEntityInfo(const json::object& info, PIIConfigType& c) {
  c.ValidationCount = DecimalSetting(info, "count", 1);
  c.CacheTimeout = DecimalSetting(info, "cache-timeout", 3600);
  c.FailedCacheTimeout = DecimalSetting(info, "failed-cache-timeout", 60);
  c.QueryTimeoutAction = ActionSetting(info, "query-timeout-action");
  c.ResultAwaitAction = ActionSetting(info, "result-wait-action");
  c.GenericErrorAction = ActionSetting(info, "generic-error-action");

  // "None" gives 0, meaning no mask character, while a missing or empty text gives '#'. This is
  // set before the entity list is read because entities fall back to it.
  if (auto v = Text(info, "default-mask-value"))
    c.DefaultMaskValue = *v == "None" ? 0 : FirstChar(*v, '#');
  else
    c.DefaultMaskValue = '#';
  c.DefaultMaskNumber = FirstChar(Text(info, "default-integer-mask-value").value_or(""), '1');
  if (auto v = Text(info, "default-mask-characters"))
    c.DefaultMaskCharacters = settings::ParseDecimal(*v).value_or(0);
  else
    c.DefaultMaskCharacters = 0;

  if (auto v = Text(info, "unformatted-content-anonymization")) {
    c.UnformattedAnonymization = *v == "yes";
    if (c.UnformattedAnonymization) LInfo(nullptr, "pii UnformattedAnonymization enabled by policy");
    else LInfo(nullptr, "pii UnformattedAnonymization disabled by policy");
  } else {
    c.UnformattedAnonymization = false;
    LInfo(nullptr, "pii UnformattedAnonymization disabled by default");
  }

  // The numbered lists end at the first gap or incomplete entry.
  for (int n = 1;; ++n) {
    const json::object* e = Object(info, "entity-" + std::to_string(n));
    if (!e) break;
    auto name = Text(*e, "name");
    auto mask_value = Text(*e, "mask-value");
    auto mask_chars = Text(*e, "mask-characters");
    auto objective = Text(*e, "objective");
    // An entry without a name or mask length ends the list, so later entries are not read even if
    // they are complete.
    if (!name || !mask_chars) break;
    PIIEntityConfigType ec;
    ec.MaskCharacters = settings::ParseDecimal(*mask_chars).value_or(0);
    ec.MaskObjective = PIIObjectiveOf(objective && *objective != "None" ? *objective : "anonymize");
    // No mask character given: the policy's default one, so that an
    // incomplete entity still hides its values.
    if (mask_value && *mask_value == "None") ec.MaskValue = 0;
    else ec.MaskValue = FirstChar(mask_value.value_or(""), c.DefaultMaskValue);
    // An entity named again replaces the earlier one, which lets the file override the policy's
    // own entry.
    c.PIIEntityConfigMap[std::string(*name)] = ec;
  }

  for (int n = 1;; ++n) {
    const json::object* e = Object(info, "static-entity-" + std::to_string(n));
    if (!e) break;
    PIIStaticConfigType rule;
    auto action = Text(*e, "action");
    rule.Action = action && *action == "apply" ? StaticAction::apply : StaticAction::StaticActionSkip;
    auto endpoint = Text(*e, "endpoint");
    auto location = Text(*e, "location");
    auto param = Text(*e, "param-name");
    auto type = Text(*e, "pii-type");
    // As with the entities, an incomplete rule ends the list. A location text that is present but
    // not recognized does not stop it here.
    if (!endpoint || !location || !param || !type) break;
    rule.Location = PIILocationOf(*location);
    rule.ParamName =
        rule.Location == PIILocations::RequestHeader ? http::CanonicalHeaderName(*param) : std::string(*param);
    rule.PIIType = std::string(*type);
    // Rules are appended per endpoint, so those from the file join those from the policy.
    c.PIIStaticConfigMap[std::string(*endpoint)].push_back(std::move(rule));
  }
}

void piiPopulateEntityInfo(const SystemPolicyObject& app, PIIConfigType& config) {
  // Static rules accumulate, so a config filled before would otherwise keep its old rules beside
  // the new ones.
  config.PIIStaticConfigMap.clear();
  const json::value* anonymizer = app.AppConfig.if_contains("anonymizer");
  if (!anonymizer) {
    LError(nullptr, "No anonymizer config for app:", app.AppName);
    return;
  }
  if (anonymizer->is_object())
    if (const json::object* info = Object(anonymizer->get_object(), "entity-info")) piiUpdateEntityInfo(*info, config);

  // The parts are joined without adding separators, so directory values from the policy must end
  // in a slash. The defaults give /policies/active/pii/entity-info.json.
  std::string path;
  if (auto dir = app.GetAppVal("localpolicydir")) {
    path = *dir;
  } else {
    LError(nullptr, "Local policy dir not present in policy, assuming default");
    path = "/policies/active/";
  }
  if (auto dir = app.GetAppVal("anonymizer.entity-info-file.dirname")) {
    path += *dir;
  } else {
    LError(nullptr, "pii entity policy dir not present in policy, assuming default");
    path += "pii/";
  }
  if (auto name = app.GetAppVal("anonymizer.entity-info-file.filename")) {
    path += *name;
  } else {
    LError(nullptr, "pii entity policy filename not present in policy, assuming default");
    path += "entity-info.json";
  }
  LError(nullptr, "Entity info file:", path);

  std::error_code ec;
  // Having no file is a normal case: the settings read from the policy above stay in force.
  if (!std::filesystem::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  // On Linux a directory can be opened as a stream, so the stream state alone does not rule one
  // out.
  if (!in || std::filesystem::is_directory(path, ec)) {
    LError(nullptr, "Couldnt open entity info file:", path);
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code jec;
  json::value v = json::parse(text, jec);
  // A file that does not decode applies as an empty object.
  const json::object empty;
  piiUpdateEntityInfo(!jec && v.is_object() ? v.get_object() : empty, config);
}

// Called once per action, each time with its own cache. Rules are grouped by endpoint and
// location; if two name the same parameter in the same place, the later one wins.
void piiCreateCacheFromConfig(piiAPICacheType& cache, StaticAction action, const PIIConfigType& config) {
  for (const auto& [endpoint, rules] : config.PIIStaticConfigMap) {
    PIIAnonyInfoMap req_headers, req_query, req_body, resp_headers, resp_body;
    bool taken = false;
    for (const PIIStaticConfigType& rule : rules) {
      if (rule.Action != action) continue;
      LError(nullptr, "PII ep:", endpoint, " location: ", static_cast<int>(rule.Location),
             " action:", static_cast<int>(action), " adding param:", rule.ParamName);
      PIIAnonyInfoMap* target = nullptr;
      std::string key = rule.ParamName;
      switch (rule.Location) {
        case PIILocations::RequestHeader: target = &req_headers; break;
        case PIILocations::RequestQuery:
          target = &req_query;
          // Query rules are keyed as list paths, so the parameter "id" is stored as "id.#".
          key += ".#";
          break;
        case PIILocations::RequestBody: target = &req_body; break;
        case PIILocations::ResponseHeader: target = &resp_headers; break;
        case PIILocations::ResponseBody: target = &resp_body; break;
        // Moves on to the next rule before taken is set, so an endpoint with only unknown
        // locations gets no table entry.
        case PIILocations::Unknown: continue;
      }
      taken = true;
      PIIAnalyzerResult r;
      r.Score = 255.0;
      r.Type = rule.PIIType;
      r.GenJSONPath = key;
      (*target)[key] = std::move(r);
    }
    if (!taken) continue;
    const auto now = std::chrono::system_clock::now();
    auto fill = [&](PIIEntityType& e, PIIHTTPMsgType half) {
      e.CacheHTTPMsgType = half;
      e.CacheCreationTime = now;
      e.CacheUpdateTime = now;
      e.SendUpdate = true;
      e.State = kPIIStateInfoReady;
    };
    PIIEntityPair pair;
    // A half without rules keeps its default entity and is not marked ready. Once a half has a
    // rule, its maps are all created, empty ones included.
    if (!req_headers.empty() || !req_query.empty() || !req_body.empty()) {
      fill(pair[0], PIIHTTPMsgReq);
      pair[0].HeaderAnonyInfo = std::make_shared<PIIAnonyInfoMap>(std::move(req_headers));
      pair[0].QueryAnonyInfo = std::make_shared<PIIAnonyInfoMap>(std::move(req_query));
      pair[0].BodyAnonyInfo = std::make_shared<PIIAnonyInfoMap>(std::move(req_body));
    }
    if (!resp_headers.empty() || !resp_body.empty()) {
      fill(pair[1], PIIHTTPMsgResp);
      pair[1].HeaderAnonyInfo = std::make_shared<PIIAnonyInfoMap>(std::move(resp_headers));
      pair[1].BodyAnonyInfo = std::make_shared<PIIAnonyInfoMap>(std::move(resp_body));
    }
    // The maps are built before locking, so the lock covers only the table write.
    // piiAnonymizeJsonBodyFields takes the same lock shared while it reads rules.
    std::unique_lock g(cache.Lock);
    cache.ApiTable[endpoint] = std::move(pair);
  }
}

PIIMaskingInfo piiGetMaskingInfo(std::string_view pii_type, const PIIConfigType& config) {
  // The policy object never changes once built, so it is read without a lock.
  auto it = config.PIIEntityConfigMap.find(pii_type);
  if (it != config.PIIEntityConfigMap.end())
    return {it->second.MaskValue, it->second.MaskCharacters, it->second.MaskObjective};
  // A type without an entry of its own is still handled, with the policy's default mask and the
  // anonymize objective.
  return {config.DefaultMaskValue, config.DefaultMaskCharacters, anonymized};
}

PolicyUpdateResult piiPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType&,
                                   const PIIOptions& options) {
  auto c = std::make_shared<PIIConfigType>();
  c->APIKeyValue = options.APIKeyValue;
  PolicyUpdateResult r;
  // The update reports success in every case; problems with the entity file are only logged.
  r.ok = true;
  // A missing value differs from "no", so the module stays on unless the policy says exactly that.
  // The disabled path returns before any cache is installed, leaving the app's current ones in
  // place.
  if (app.GetAppVal("anonymizer.enabled") == std::optional<std::string_view>("no")) {
    LInfo(nullptr, "pii module disabled by policy");
    c->Enabled = false;
    r.obj.PolicyObj = std::shared_ptr<const PIIConfigType>(std::move(c));
    return r;
  }
  int64_t version = 0;
  if (auto v = app.GetAppVal("anonymizer.version")) version = settings::ParseDecimal(*v).value_or(0);
  else LInfo(nullptr, "pii module version not found in PII policy");

  // With this flag set, piiAnonymizeJsonBodyFields returns before it touches a body.
  if (app.GetAppVal("anonymizer.dynamic-cache") == std::optional<std::string_view>("yes")) {
    LInfo(nullptr, "pii dynamic cache disabled by policy");
    c->DynamicCache = true;
  }
  if (app.GetAppVal("anonymizer.headereanonymization") == std::optional<std::string_view>("no")) {
    LInfo(nullptr, "pii header anonymization disabled by policy");
    c->HeaderAnonymization = false;
  }
  piiPopulateDisabledHeaders(*c, AppText(app, "anonymizer.headersredacted"));
  piiPopulateRedactHeaders(*c, AppText(app, "anonymizer.headerstoredact"));
  piiPopulateEntityInfo(app, *c);

  auto static_cache = std::make_shared<piiAPICacheType>();
  auto skip_cache = std::make_shared<piiAPICacheType>();
  // Both caches read PIIStaticConfigMap, so they can only be built after piiPopulateEntityInfo.
  // They are filled completely before piiSetCacheStatic hands them over together.
  piiCreateCacheFromConfig(*static_cache, StaticAction::apply, *c);
  piiCreateCacheFromConfig(*skip_cache, StaticAction::StaticActionSkip, *c);
  piiSetCacheStatic(app.AppName, std::move(static_cache), std::move(skip_cache));

  // The move leaves c null, so every use of the config has to come before it.
  r.obj.PolicyObj = std::shared_ptr<const PIIConfigType>(std::move(c));
  r.obj.Info.Version = version;
  return r;
}

}  // namespace dorrik
