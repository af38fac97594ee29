/*
 * Turns an application's policy into the read-only table that the smart engine's data handler
 * looks up per API. An update reads the IDOR rules and allow-lists first, then picks one source
 * for both parameter sections, the "models" object or two component files, and loads identity
 * before response size. Both loaders write into the same table entry of an API through the Update
 * functions, which create it on first use. The result carries a version that ties sessions to the
 * parameters they learnt under. The JSON functions at the end render the same structures for logs
 * and for the policy view.
 */
#include "identity/smartengine/smart_engine_policy.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

#include <boost/json/serialize.hpp>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/policy/policy_values.h"
#include "identity/smartengine/smart_engine_data_handler.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace json = boost::json;
namespace {

constexpr std::string_view kFn = "SmartEngineIDRCPolicyUpdate: ";

// A signed decimal text, or 0.
int64_t SignedOrZero(const json::object& o, std::string_view key) {
  // A missing member and a text that does not parse both end as 0, so the caller cannot tell them
  // from a written "0".
  auto t = TextMember(o, key);
  return t ? settings::ParseDecimal(*t).value_or(0) : 0;
}

// A decimal floating-point text truncated toward zero, or 0.
int64_t TruncatedOrZero(const json::object& o, std::string_view key) {
  auto t = TextMember(o, key);
  if (!t || t->empty()) return 0;
  std::string_view text = *t;
  // std::from_chars rejects a leading plus, so one is removed. "+5" reads as 5, while "+-5" keeps
  // its plus, fails to parse and gives 0. The size test leaves a lone "+" to fail the same way.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up: "1.5x" gives 0, not 1. from_chars also accepts "inf" and
  // "nan", which the finite test turns into 0, and a number too large for a double comes back as
  // an error and so gives 0 as well.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return 0;
  d = std::trunc(d);
  // Casting a double outside the int64_t range is undefined, so such values are clamped first:
  // "1e300" becomes the maximum. The bound is 2^63, which a double holds exactly, hence >= and not
  // >.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

template <class Cfg>
void ReadRuleAndAction(const json::object& section, Cfg& cfg) {
  // A missing member leaves the default in place, whereas a rule id that is present but not a
  // number becomes 0. The template serves the identity, response-size and IDOR rules alike, as
  // each has Action and PolicyRuleID.
  if (auto a = TextMember(section, "action")) cfg.Action = GetPolicyActionStringToAction(*a, true);
  if (auto r = TextMember(section, "policyruleid")) cfg.PolicyRuleID = UnsignedOrZero(*r);
}

// The section's own relationship and API allow-lists.
void ReadSectionAllowLists(const json::object& section, WhitelistConfigType& relationships, WhitelistConfigType& apis,
                           const AllowListOptions& options) {
  // These lists work while the section is loaded and are not stored in the policy: what they name
  // is left out of the table.
  if (const json::value* v = section.if_contains("whitelisted-relationship-ids"))
    WhiteListLoadRelationshipIdCfg(relationships, *v);
  if (const json::value* v = section.if_contains("whitelisted-apis")) WhiteListLoadAPICfg(apis, *v, options);
}

// "whitelisted-rule-api" and "whitelisted-rules" of a section, into the
// table through `add`; `label` names the per-API line of the latter.
template <class Add>
void ReadSectionRuleAllowLists(const json::object& section, SmartAPITable& table, std::string_view label, Add add) {
  // This form names its APIs, and `add` creates a table entry for one that has none. It runs
  // before "whitelisted-rules", so the entries it creates are reached by those rules too.
  if (const json::object* by_rule = ObjectMember(section, "whitelisted-rule-api")) {
    for (const auto& kv : *by_rule) {
      std::string err;
      // JSON object keys are text, so the rule id has to be parsed; a bad key is logged and costs
      // just its own list.
      auto id = settings::ParseUnsigned(kv.key(), &err);
      if (!id) {
        LError(nullptr, "Invalid rule id, err:", err);
        continue;
      }
      const json::array* apis = kv.value().if_array();
      if (!apis) continue;
      for (const auto& api : *apis) {
        if (api.is_string()) add(*id, std::string_view(api.get_string()));
      }
    }
  }
  if (const json::array* rules = ArrayMember(section, "whitelisted-rules")) {
    for (const auto& r : *rules) {
      if (!r.is_string()) continue;
      uint64_t id = UnsignedOrZero(std::string_view(r.get_string()));
      // 0 is also what an unreadable id turns into, so it is skipped here and not spread over the
      // whole table.
      if (id == 0) continue;
      // The names are copied first because `add` works on this same table, and the walk over it
      // should be finished by then. With APIs A and B in the table, the rule "4100" is added to
      // both; an API that enters the table later does not get it.
      std::vector<std::string> apis;
      for (const auto& [api, entry] : table) apis.push_back(api);
      for (const auto& api : apis) {
        LError(nullptr, label, id);
        add(id, api);
      }
    }
  }
}


// Works for a list of any element type that has a ParamCfg member.
template <class Params>
json::array ParamListJson(const Params& params) {
  json::array a;
  for (const auto& p : params) a.push_back(ParamCfgToJson(p.ParamCfg));
  return a;
}

json::array IdentityListJson(const std::vector<IdentityPerParamCfgType>& params) { return ParamListJson(params); }

// The response list also shows the limits of each parameter, which the shared helper above does
// not know.
json::array RCListJson(const std::vector<ResponseControllingPerParamCfgType>& params) {
  json::array a;
  for (const auto& p : params) {
    json::object o{{"ParamCfg", ParamCfgToJson(p.ParamCfg)},
                   {"MinVal", p.MinVal},
                   {"MaxVal", p.MaxVal},
                   {"CorrVal", p.CorrVal}};
    a.push_back(std::move(o));
  }
  return a;
}

json::array RuleIdsJson(const RuleIdSet& ids) {
  json::array a;
  for (uint64_t id : ids) a.emplace_back(id);
  return a;
}

// The identity section: parameters, rule and action, allow-lists.
void LoadIdentitySection(const SystemPolicyObject& app, const json::object& section,
                         const WhitelistConfigType& category, SmartIDMAPerAppConfigType& cfg,
                         const SmartEngineOptions& options) {
  // Statistics are gathered in a local map and handed over in one piece after the loop.
  ParamModelStatsType stats;
  if (const json::array* params = ArrayMember(section, "params_v1")) {
    // An empty list and a missing one differ: the empty one resets the application's identity
    // flag, while without "params_v1" neither callback runs. Both callbacks are optional.
    if (!params->empty()) {
      if (options.setAppIdentityFlag) options.setAppIdentityFlag(app.AppName);
    } else {
      if (options.resetAppIdentityFlag) options.resetAppIdentityFlag(app.AppName);
      LTrace(nullptr, "No identity params config present");
    }
    // Rule and action are read inside this branch, so a section without "params_v1" keeps the
    // defaults for both.
    ReadRuleAndAction(section, cfg.IdentityCfg);
    WhitelistConfigType relationships, apis;
    ReadSectionAllowLists(section, relationships, apis, options.allowList);
    for (const auto& element : *params) {
      const json::object* by_api = element.if_object();
      if (!by_api) continue;
      for (const auto& kv : *by_api) {
        std::string_view api = kv.key();
        // The category list covers the whole smart engine and the second list this section alone.
        // An API on either gets no parameters from here.
        if (IsAPIWhitelisted(category, api)) {
          LError(nullptr, kFn, "API:", api, " is category whitelisted, not loading");
          continue;
        }
        if (IsAPIWhitelisted(apis, api)) {
          LError(nullptr, kFn, "Identity API:", api, " is whitelisted, not loading");
          continue;
        }
        const json::array* entries = kv.value().if_array();
        if (!entries) continue;
        // The list is built fresh for each API key and replaces what the table held, so when two
        // elements of "params_v1" name the same API the later one counts. An empty list is stored
        // as well, which gives the API an entry without identity parameters.
        std::vector<IdentityPerParamCfgType> list;
        for (const auto& entry : *entries) {
          const json::object* e = entry.if_object();
          if (!e) {
            LError(nullptr, "Identity params has invalid format in cfg, val:", ValueText(entry));
            continue;
          }
          auto param = TextMember(*e, "param");
          if (!param) {
            LError(nullptr, "Identity params has invalid format in cfg, no name specified:", ValueText(entry));
            continue;
          }
          // The relationship is required here, unlike in the response section, where a parameter
          // may come without one.
          auto rid = TextMember(*e, "relationship_id");
          if (!rid) {
            LError(nullptr, "Identity params has invalid format in cfg, no relationship_id specified:",
                   ValueText(entry));
            continue;
          }
          // Tested before the statistics entry is made, so a skipped relationship gets none from
          // this section.
          if (IsRelationShipWhitelisted(relationships, *rid)) {
            LError(nullptr, kFn, "Identity Relationship:", *rid, " is whitelisted, not loading");
            continue;
          }
          IdentityPerParamCfgType p;
          // Splits the path into a location and a bare name: "Request.Header.X-Account" becomes
          // the request header location and "X-Account".
          std::tie(p.ParamCfg.Location, p.ParamCfg.Name) = GetParamNameAndLocationTypeFromPath(*param);
          p.ParamCfg.RelationshipId = std::string(*rid);
          ParamInitModelStatsEntry(stats, *rid);
          // Details are filled in just for names that contain a derived variable; other parameters
          // keep them empty.
          if (pathHasDereivedVar(ParamGetParamNameFromPath(p.ParamCfg.Name)))
            p.ParamCfg.DereivedDetails = getVarDetails(p.ParamCfg.Name);
          list.push_back(std::move(p));
        }
        UpdateIdentityParams(api, std::move(list), cfg.APIPropertiesCfg_Identity_RC);
      }
    }
  } else {
    LError(nullptr, kFn, "No Params Config");
  }
  // Runs even when nothing was loaded, with an empty map in that case.
  ParamSaveModelStats(IdentityParamModelStats, app.AppName, std::move(stats));
  // Has to follow the loop above, because "whitelisted-rules" applies to the APIs already in the
  // table.
  ReadSectionRuleAllowLists(section, cfg.APIPropertiesCfg_Identity_RC, "Identity: WL: rule_id:",
                            [&](uint64_t id, std::string_view api) {
                              UpdateIdentityParamsWhitelist(id, api, cfg.APIPropertiesCfg_Identity_RC);
                            });
}

// The response-size section; false when it has no "API" list.
bool LoadResponseSection(const SystemPolicyObject& app, const json::object& section,
                         const WhitelistConfigType& category, SmartIDMAPerAppConfigType& cfg,
                         const SmartEngineOptions& options) {
  // The list is looked up before anything else, so on false neither the rule, the action nor the
  // table has been changed by this section.
  const json::array* list = ArrayMember(section, "API");
  if (!list) {
    LError(nullptr, kFn, "response controlling section in policy missing");
    return false;
  }
  ReadRuleAndAction(section, cfg.ResponseControllingCfg);
  WhitelistConfigType relationships, apis;
  ReadSectionAllowLists(section, relationships, apis, options.allowList);
  ParamModelStatsType stats;
  for (const auto& element : *list) {
    const json::object* by_api = element.if_object();
    if (!by_api) continue;
    for (const auto& kv : *by_api) {
      std::string_view api = kv.key();
      if (IsAPIWhitelisted(category, api)) {
        LError(nullptr, kFn, "Response API:", api, " is category whitelisted, not loading");
        continue;
      }
      if (IsAPIWhitelisted(apis, api)) {
        LError(nullptr, kFn, "Response API:", api, " is whitelisted, not loading");
        continue;
      }
      const json::array* entries = kv.value().if_array();
      if (!entries) continue;
      // One list collects the parameters of all entries under this API key; an entry may itself
      // name several paths.
      std::vector<ResponseControllingPerParamCfgType> params;
      for (const auto& entry : *entries) {
        const json::object* by_path = entry.if_object();
        if (!by_path) continue;
        for (const auto& pk : *by_path) {
          const json::object* o = pk.value().if_object();
          if (!o) continue;
          ResponseControllingPerParamCfgType p;
          if (auto rid = TextMember(*o, "relationship_id")) {
            // The statistics entry is made before the allow-list test, so here a skipped
            // relationship still has one.
            ParamInitModelStatsEntry(stats, *rid);
            if (IsRelationShipWhitelisted(relationships, *rid)) {
              LError(nullptr, kFn, "ResponseControlling Relationship:", *rid, " is whitelisted, not loading");
              continue;
            }
            p.ParamCfg.RelationshipId = std::string(*rid);
          }
          // Limits that are missing or unreadable load as 0, and the parameter is kept all the
          // same.
          p.MinVal = SignedOrZero(*o, "min_value");
          p.MaxVal = SignedOrZero(*o, "max_value");
          // Truncation decides which side of the range is watched: "-1.7" loads as -1, while
          // "-0.8" loads as 0 and is treated like "0".
          p.CorrVal = TruncatedOrZero(*o, "corr_val");
          std::tie(p.ParamCfg.Location, p.ParamCfg.Name) = GetParamNameAndLocationTypeFromPath(pk.key());
          params.push_back(std::move(p));
        }
      }
      UpdateRCParams(api, std::move(params), cfg.APIPropertiesCfg_Identity_RC);
    }
  }
  // Saved under a separate model, so these numbers do not replace those of the identity section.
  ParamSaveModelStats(ResponseParamModelStats, app.AppName, std::move(stats));
  // The table already holds the identity APIs at this point, so a "whitelisted-rules" id of this
  // section lands in their entries as well as in those of the response APIs.
  ReadSectionRuleAllowLists(section, cfg.APIPropertiesCfg_Identity_RC, "Response: WL: rule_id:",
                            [&](uint64_t id, std::string_view api) {
                              UpdateRCWhitelist(id, api, cfg.APIPropertiesCfg_Identity_RC);
                            });
  return true;
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; a path that cannot be examined
  // is reported as absent.
  return std::filesystem::exists(path, ec);
}

// Finds the API's entry or creates it with its name filled in. Both sections go through here,
// which is how one API ends up with a single entry holding its identity and its response settings.
APIPropertiesCfg_Identity_RC_Type& EntryOf(std::string_view api, SmartAPITable& table) {
  auto it = table.find(api);
  if (it == table.end()) {
    it = table.emplace(std::string(api), APIPropertiesCfg_Identity_RC_Type{}).first;
    it->second.Api = std::string(api);
  }
  return it->second;
}

}  // namespace

bool SmartEngineIDRCInitFunc() { return true; }

// Gives a copy of the list, and an empty array when the section or the list is absent, so callers
// can pass the result on without a test.
json::array GetSmartDetectionWhitelistAPIs(const SystemPolicyObject& app) {
  const json::object* sd = ObjectMember(app.AppConfig, "smartdetection");
  if (!sd) {
    LInfo(nullptr, "getSmartDetectionWhitelistAPIs: No smartdetection config found in APP Config");
    return {};
  }
  const json::array* list = ArrayMember(*sd, "whitelisted-apis");
  return list ? *list : json::array{};
}

// Returns the defaults unless "enabled" is exactly "yes" and a "policy" object exists. In that
// early return the allow-lists are not read either.
IDORCfgType IDORReadConfig(const SystemPolicyObject& app, const AllowListOptions& options) {
  IDORCfgType cfg;
  const json::object* idor = ObjectMember(app.AppConfig, "idor");
  if (!idor) {
    LError(nullptr, "IDORCFG : No idor config found in APP Config");
    return cfg;
  }
  auto enabled = TextMember(*idor, "enabled");
  const json::object* policy = ObjectMember(*idor, "policy");
  if (!enabled || *enabled != "yes" || !policy) return cfg;
  cfg.Enabled = true;
  // Each rule is optional; a missing one keeps its default rule id and action while the
  // configuration as a whole counts as enabled.
  if (const json::object* j = ObjectMember(*policy, "json")) ReadRuleAndAction(*j, cfg.JSON);
  if (const json::object* q = ObjectMember(*policy, "query")) ReadRuleAndAction(*q, cfg.Query);
  // Logged before the allow-lists are loaded, so "WL" shows its initial state in this line.
  LError(nullptr, "IDOR data", json::serialize(IDORCfgToJson(cfg)));
  WhiteListLoadAPICfg(cfg.WL, json::value(GetSmartDetectionWhitelistAPIs(app)), options);
  // The rule allow-lists come from "smartdetection" and not from "idor", so the one section serves
  // for switching off rules across checks.
  if (const json::object* sd = ObjectMember(app.AppConfig, "smartdetection")) {
    if (const json::value* v = sd->if_contains("whitelisted-rules")) WhiteListLoadRuleCfg(cfg.WL, *v);
    if (const json::value* v = sd->if_contains("whitelisted-rule-api")) WhiteListLoadAPIRuleCfg(cfg.WL, *v);
  }
  return cfg;
}

void UpdateIdentityParams(std::string_view api, std::vector<IdentityPerParamCfgType> params, SmartAPITable& table) {
  LError(nullptr, "UpdateIdentityParams: Updating identity for api: ", api,
         " paramlist: ", json::serialize(IdentityListJson(params)));
  // Replaces the identity list as a whole and leaves the entry's response list and allow-lists as
  // they are. The log line above must come first, since the list is moved away here.
  EntryOf(api, table).IdentityCfg = IdentityParamCfgType{std::move(params)};
}

void UpdateRCParams(std::string_view api, std::vector<ResponseControllingPerParamCfgType> params,
                    SmartAPITable& table) {
  LError(nullptr, "UpdateRCParams: Updating RC for api: ", api, " rc_list: ", json::serialize(RCListJson(params)));
  // The counterpart for response limits; an API already loaded by the identity section keeps that
  // part of its entry.
  EntryOf(api, table).ResponseCfg = ResponseControllingParamCfgType{std::move(params)};
}

void UpdateIdentityParamsWhitelist(uint64_t rule, std::string_view api, SmartAPITable& table) {
  LError(nullptr, "IdentityParams: WL: rule_id:", rule, " with API:", api);
  auto& e = EntryOf(api, table);
  // The set is created with its first rule, so an absent set means that no rule was ever listed.
  // An API known just from an allow-list gets an entry here that has no parameters.
  if (!e.IdentityWhitelist) e.IdentityWhitelist.emplace();
  e.IdentityWhitelist->insert(rule);
}

void UpdateRCWhitelist(uint64_t rule, std::string_view api, SmartAPITable& table) {
  LError(nullptr, "RCParams: WL: rule_id:", rule, " with API:", api);
  auto& e = EntryOf(api, table);
  // Kept apart from the identity allow-list, so a rule listed here does not switch off the
  // identity check.
  if (!e.ResponseWhitelist) e.ResponseWhitelist.emplace();
  e.ResponseWhitelist->insert(rule);
}

// Builds a new policy object from the application's settings; `previous` supplies just the version
// and checksum of the object being replaced. Missing sections or files leave their part of the
// table empty and the update still reports ok.
PolicyUpdateResult SmartEngineIDRCPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                               const SmartEngineOptions& options) {
  // 1. The record with its defaults, the IDOR rules and the category list.
  auto cfg = std::make_shared<SmartIDMAPerAppConfigType>();
  cfg->paramsExcludeValuesCfg = ParamUpdatePolicy(app).values;
  cfg->IDORCfg = IDORReadConfig(app, options.allowList);
  LError(nullptr, kFn, "Initiated, Starting with Identity");
  WhitelistConfigType category;
  WhiteListLoadAPICfg(category, json::value(GetSmartDetectionWhitelistAPIs(app)), options.allowList);

  // 2. The source: the "models" object, or the two component files.
  const json::object* models = ObjectMember(app.AppConfig, "models");
  // "identity-params" alone decides the source for both sections. A "models" object that holds
  // nothing but the response-size section is passed over, and both sections are then read from
  // files.
  bool from_models = models && ObjectMember(*models, "identity-params");
  if (!from_models) {
    if (!models) LError(nullptr, kFn, "No models config found in APP Config");
    else LError(nullptr, kFn, "No identity Params in APP Config");
  }

  // 3. The version the previous object carried, or 1.
  uint32_t version = 1;
  // The cast gives null for an unset version or another type, and counting then starts at 1.
  if (const uint32_t* v = std::any_cast<uint32_t>(&previous.Version)) version = *v;

  // 4. The files.
  std::string checksum;
  json::object identity_file, response_file;
  if (!from_models) {
    std::string dir = AppSettingOr(app, "localpolicydir", "/policies/active/",
                                   "SmartEngineIDRCPolicyUpdate: Local policy dir not present in policy, assuming default");
    std::string sub = AppSettingOr(app, "remotepolicycomponenturls.identity-params.dirname", "identity-params/",
                                   "SmartEngineIDRCPolicyUpdate: entity policy dir not present in policy, assuming default");
    std::string name = AppSettingOr(app, "remotepolicycomponenturls.identity-params.filename", "identity-params.json",
                                    "SmartEngineIDRCPolicyUpdate: entity policy filename not present in policy, assuming default");
    checksum = AppSettingOr(app, "remotepolicycomponenturls.identity-params.checksum", "",
                            "SmartEngineIDRCPolicyUpdate: entity policy checksum not present in policy, assuming default");
    // A new checksum means new parameters. With version 3 before, a changed checksum gives 4 and
    // an equal one keeps 3. The data handler skips its identity and response checks for sessions
    // that carry the older number, since their learnt values belong to other parameters.
    if (checksum != previous.CheckSum) {
      ++version;
      LTrace(nullptr, "IdentityCfg.ModuleVersion is: ", version);
      Inc(PerAPIIdentityStats.PolicyVersion);
    }
    std::string path = dir + sub + name;
    LError(nullptr, kFn, "identity-resps config file:", path);
    // Without the file the object stays empty, the section lookup below finds nothing, and the
    // policy loads without identity parameters.
    if (IsFile(path))
      identity_file = ReadJsonObjectFile(path, "SmartEngineIDRCPolicyUpdate: Couldnt open identity-resps file:");

    // The response-size directory: its own ".dirname" when the policy has
    // one; a group key alone is never a leaf of the flattened policy.
    std::string rsub;
    if (auto d = app.GetAppVal("remotepolicycomponenturls.respsize-params.dirname")) {
      rsub = std::string(*d);
    } else {
      rsub = AppSettingOr(app, "remotepolicycomponenturls.respsize-params", "respsize-params/",
                          "SmartEngineIDRCPolicyUpdate: policy dir not present in policy, assuming default");
    }
    std::string rname = AppSettingOr(app, "remotepolicycomponenturls.respsize-params.filename", "respsize-params.json",
                                     "SmartEngineIDRCPolicyUpdate: entity policy filename not present in policy, assuming default");
    std::string rpath = dir + rsub + rname;
    LError(nullptr, "identity-resps config file:", rpath);
    // The response-size file is optional in the same way, and its content takes no part in the
    // checksum comparison above.
    if (IsFile(rpath))
      response_file = ReadJsonObjectFile(rpath, "SmartEngineIDRCPolicyUpdate: Couldnt open identity-resps file:");
  }
  // Both sources are bound by reference, either into the application's configuration or to the
  // local file objects, which live until the function returns.
  const json::object& identity_src = from_models ? *models : identity_file;
  const json::object& response_src = from_models ? *models : response_file;

  // 5. Identity, then 6. response size: the identity section's
  // "whitelisted-rules" reach only the APIs known by then.
  if (const json::object* section = ObjectMember(identity_src, "identity-params"))
    LoadIdentitySection(app, *section, category, *cfg, options);
  PolicyUpdateResult r;
  r.ok = true;
  if (const json::object* section = ObjectMember(response_src, "response-size-controlling-model")) {
    // Ends with the identity part loaded but without a version or checksum. The handler then finds
    // no version to compare and runs its checks for sessions of every version.
    if (!LoadResponseSection(app, *section, category, *cfg, options)) {
      r.obj.PolicyObj = std::shared_ptr<const SmartIDMAPerAppConfigType>(std::move(cfg));
      return r;
    }
  }

  // 7.
  LTrace(nullptr, "\n Policy :-->", json::serialize(SmartAPITableToJson(cfg->APIPropertiesCfg_Identity_RC)));
  // Stored as a pointer to const, and readers must ask for this same type to get the policy back
  // out of the std::any.
  r.obj.PolicyObj = std::shared_ptr<const SmartIDMAPerAppConfigType>(std::move(cfg));
  // Version is a uint32_t, the exact type that the handler and the next update cast to; storing
  // another integer type would make both see no version.
  r.obj.Info.Version = version;
  r.obj.Info.CheckSum = checksum;
  return r;
}

// Takes a function that yields the options, not the options themselves. It is called on each
// policy update, so the callbacks and allow-list settings are those of that moment and not of the
// registration.
ModuleSlots SmartEngineModuleSlots(std::function<SmartEngineOptions()> options) {
  ModuleSlots s;
  s.init = SmartEngineIDRCInitFunc;
  s.data = SmartEngineIDRCDataHandler;
  s.policy = [options = std::move(options)](const SystemPolicyObject& app, const ModulePolicyInfoType& previous) {
    return SmartEngineIDRCPolicyUpdate(app, previous, options());
  };
  // The timer and dump slots get empty functions, so calling them is valid and does nothing.
  s.timer = [] {};
  s.dump = [] {};
  s.policyJson = [](const std::any& obj) -> json::value {
    // An object that holds no smart engine policy is shown as an empty JSON object.
    if (auto c = PolicyObjAs<SmartIDMAPerAppConfigType>(obj)) return SmartIDMAPerAppConfigToJson(*c);
    return json::object();
  };
  return s;
}

std::shared_ptr<const SmartIDMAPerAppConfigType> SmartEnginePolicyOf(std::string_view app) {
  return ModuleAppPolicyAs<SmartIDMAPerAppConfigType>(ModulesID::SmartEngine, app);
}

json::object ParamCfgToJson(const ParamCfgType& p) {
  const auto& d = p.DereivedDetails;
  // The location is written as its enum number, so a reordered enum changes this output.
  return {{"Location", static_cast<int>(p.Location)},
          {"Name", p.Name},
          {"DereivedDetails", json::object{{"BasePath", d.BasePath},
                                           {"ParKeyName", d.ParKeyName},
                                           {"ParamValue", d.ParamValue},
                                           {"ParOtherKeyName", d.ParOtherKeyName}}},
          {"RelationshipId", p.RelationshipId}};
}

json::object SmartAPITableToJson(const SmartAPITable& table) {
  json::object o;
  for (const auto& [api, e] : table) {
    json::object entry{{"Api", e.Api}};
    // Optional parts are left out when unset, not written as null: an API that came from a rule
    // allow-list alone shows just "Api" and that list. An empty parameter list is set, and so
    // appears as an empty "Params".
    if (e.IdentityCfg) entry["IdentityCfg"] = json::object{{"Params", IdentityListJson(e.IdentityCfg->Params)}};
    if (e.IdentityWhitelist) entry["IdentityWhitelist"] = RuleIdsJson(*e.IdentityWhitelist);
    if (e.ResponseCfg) entry["ResponseCfg"] = json::object{{"Params", RCListJson(e.ResponseCfg->Params)}};
    if (e.ResponseWhitelist) entry["ResponseWhitelist"] = RuleIdsJson(*e.ResponseWhitelist);
    o[api] = std::move(entry);
  }
  return o;
}

json::object IDORCfgToJson(const IDORCfgType& c) {
  // Query and JSON rules have the same shape, so one lambda renders both, with the action as a
  // number.
  auto rule = [](const IDORRuleType& r) {
    return json::object{{"PolicyRuleID", r.PolicyRuleID}, {"Action", static_cast<int>(r.Action)}};
  };
  return {{"Enabled", c.Enabled}, {"Query", rule(c.Query)}, {"JSON", rule(c.JSON)}, {"WL", WhitelistConfigToJson(c.WL)}};
}

json::object SmartIDMAPerAppConfigToJson(const SmartIDMAPerAppConfigType& c) {
  json::object excluded;
  // Each key of the exclusion map becomes a member holding its list of texts, in the list's own
  // order.
  for (const auto& [value, list] : c.paramsExcludeValuesCfg) {
    json::array a;
    for (const auto& v : list) a.emplace_back(v);
    excluded[value] = std::move(a);
  }
  return {{"APIPropertiesCfg_Identity_RC", SmartAPITableToJson(c.APIPropertiesCfg_Identity_RC)},
          {"ParamsExcludeValuesCfg", std::move(excluded)},
          {"IDORCfg", IDORCfgToJson(c.IDORCfg)},
          {"IdentityCfg", json::object{{"PolicyRuleID", c.IdentityCfg.PolicyRuleID},
                                       {"Action", static_cast<int>(c.IdentityCfg.Action)}}},
          {"ResponseControllingCfg", json::object{{"PolicyRuleID", c.ResponseControllingCfg.PolicyRuleID},
                                                  {"Action", static_cast<int>(c.ResponseControllingCfg.Action)}}}};
}

}  // namespace dorrik
