/*
 * Turns an application's control-parameter JSON file into the table that learning and checking
 * read, and can write that table back out as JSON. controlParamPolicyUpdate reads the settings and
 * the file, then passes each controlled API to Loader. Loader writes both sides of a relationship
 * into one map: the controlled list under the API to be checked, and the controlling parameter
 * under the API that supplies the values. Rule allow-lists are added afterwards, because loading
 * an API replaces its entry. The config is handed over only when complete; an early exit returns
 * no config.
 */
#include "identity/controlparam/control_param_policy.h"

#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "core/holdqueue/hold_queue.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_handler.h"
#include "identity/policy/policy_values.h"
#include "identity/smartengine/smart_engine_policy.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// The match is exact and case-sensitive. Any other text, the empty one included, gives
// kRelationNone, and Loader keeps such a relationship in the per-API list.
RelationShip RelationCode(std::string_view text) {
  if (text == "equalset") return kRelationEqualSet;
  if (text == "superset") return kRelationSuperSet;
  if (text == "global") return kRelationGlobal;
  return kRelationNone;
}

// Location, formatted name and derived parts of a path.
ParamCfgType ParamOf(std::string_view path) {
  ParamCfgType p;
  std::tie(p.Location, p.Name) = GetParamNameAndLocationTypeFromPath(path);
  // Works on the name filled in by the line above, so the two steps cannot be swapped.
  if (pathHasDereivedVar(p.Name)) p.DereivedDetails = getVarDetails(p.Name);
  return p;
}

// A member of another type than the one the file format names: the item
// is skipped with a line naming the key, and the update goes on.
void WrongType(std::string_view key, std::string_view expected, const json::value& v) {
  LError(nullptr, "controlParamPolicyUpdate: ", key, " is not ", expected, ", skipping: ", ValueText(v));
}

// Null means the problem is already logged, so callers just skip the item.
const json::object* AsObject(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) WrongType(key, "an object", v);
  return o;
}

const json::array* AsArray(const json::value& v, std::string_view key) {
  const json::array* a = v.if_array();
  if (!a) WrongType(key, "a list", v);
  return a;
}

// A text member; a member of another type is reported and counts as absent.
std::optional<std::string_view> Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    WrongType(key, "a text", *v);
    return std::nullopt;
  }
  // The view points into the JSON object and is valid only while that object lives unchanged;
  // callers that keep the text copy it into a string.
  return std::string_view(v->get_string());
}

// Carries the state shared by all controlled APIs of one update. Its members are references to
// locals of controlParamPolicyUpdate, so it must not outlive that call. The allow-lists have to be
// filled before the first LoadControlledAPI, which consults them.
struct Loader {
  const SystemPolicyObject& app;
  ControlParamPerAppConfigType& cfg;
  const WhitelistConfigType& category;
  const WhitelistConfigType& relationships;
  const WhitelistConfigType& apis;
  ParamModelStatsType& stats;

  using Table = std::map<std::string, APIPropertiesCfgType, std::less<>>;

  // The controlling side of one relationship: Y's entry gets C.
  void AddControlling(std::string_view y, std::string_view c, RelationShip relation) {
    Table& table = cfg.APIPropertiesCfg;
    // The table's transparent comparator lets a string_view be looked up without building a string
    // first.
    auto it = table.find(y);
    if (it == table.end()) {
      LError(nullptr, "Creating map entry for Controlling API:", y);
      it = table.emplace(std::string(y), APIPropertiesCfgType{}).first;
      it->second.ControllingParams = std::make_shared<ControllingParamsMap>();
    } else if (!it->second.ControllingParams) {
      // The API was so far known only as a controlled one. Its controlled list is moved over, so
      // it can now play both roles.
      APIPropertiesCfgType fresh;
      fresh.ControllingParams = std::make_shared<ControllingParamsMap>();
      fresh.ControlledParams = std::move(it->second.ControlledParams);
      it->second = std::move(fresh);
    }
    (*it->second.ControllingParams)[std::string(c)] = ControllingParameterPropertiesCfg{ParamOf(c), relation};
  }

  // One controlled API X with its list of parameter objects.
  void LoadControlledAPI(std::string_view x, const json::value& value) {
    // Both allow-list tests come before any write, so a whitelisted API adds neither its own list
    // nor entries for the APIs that would control it.
    if (IsAPIWhitelisted(category, x)) {
      LError(nullptr, "ControlParamPolicyUpdate: API:", x, " is category whitelisted, not loading");
      return;
    }
    if (IsAPIWhitelisted(apis, x)) {
      LError(nullptr, "controlParamPolicyUpdate: API:", x, " is whitelisted, not loading");
      return;
    }
    const json::array* params = AsArray(value, x);
    if (!params) return;
    ControlledParamsList local;
    // Shared, so each relation row that holds this pointer also sees the global entries appended
    // after the row was made.
    auto global = std::make_shared<ControlledParamsList>();
    std::vector<GlobalRelationshipsType> relations;
    Table& table = cfg.APIPropertiesCfg;
    for (const auto& pv : *params) {
      const json::object* by_path = AsObject(pv, x);
      if (!by_path) continue;
      for (const auto& [path, ov] : *by_path) {
        LError(nullptr, "Controlled Param Name/Path: ", std::string_view(path));
        const json::object* o = AsObject(ov, path);
        if (!o) continue;
        std::string rid;
        if (auto r = Text(*o, "relationship_id")) {
          // Only this parameter path is dropped; the other paths of the API are still loaded.
          // Without a relationship id the test is skipped and the id stays empty.
          if (IsRelationShipWhitelisted(relationships, *r)) {
            LError(nullptr, "controlParamPolicyUpdate: Relationship:", *r, " is whitelisted, not loading");
            continue;
          }
          rid = std::string(*r);
          ParamInitModelStatsEntry(stats, rid);
        }
        const json::value* controlling_v = o->if_contains("controlling-params-v1");
        const json::array* controlling = controlling_v ? AsArray(*controlling_v, "controlling-params-v1") : nullptr;
        if (!controlling) continue;
        ParamCfgType controlled = ParamOf(path);
        // Set before the loops below, because each entry takes its own copy of controlled. The
        // per-API check later uses this id to count evaluations.
        controlled.RelationshipId = rid;
        for (const auto& cv : *controlling) {
          const json::object* by_api = AsObject(cv, "controlling-params-v1");
          if (!by_api) continue;
          for (const auto& [y, ev] : *by_api) {
            const json::array* rels = AsArray(ev, y);
            if (!rels) continue;
            for (const auto& e : *rels) {
              const json::object* eo = AsObject(e, y);
              if (!eo) continue;
              // A missing or wrongly typed member becomes an empty text, and the relationship is
              // still stored. With no "relationship" text its code is kRelationNone.
              std::string_view c = Text(*eo, "param").value_or("");
              std::string_view t = Text(*eo, "relationship").value_or("");
              RelationShip code = RelationCode(t);
              ControlledParameterPropertiesCfg entry{std::string(y), std::string(c), controlled, std::string(path),
                                                     code};
              bool is_global = code == kRelationGlobal;
              // The entry is moved away here, so the lines below use y, c and code, which do not
              // depend on it.
              if (is_global) global->push_back(std::move(entry));
              else local.push_back(std::move(entry));
              AddControlling(y, c, code);
              if (is_global) {
                auto xe = table.find(x);
                if (xe != table.end()) relations.push_back({xe->second.ControllingParams, global});
              }
            }
          }
        }
      }
    }
    // Looked up only now, because the loops above may have created this API's entry, for instance
    // when it is named as its own controlling API.
    auto xe = table.find(x);
    APIPropertiesCfgType entry;
    entry.ControlledParams = std::move(local);
    if (xe != table.end()) {
      // The controlling side may come from relationships of other APIs and must survive, while the
      // controlled list is replaced. If the file names an API twice, the later list wins. No
      // relation rows are lost in the other branch, since a row is added only once the entry
      // exists.
      entry.ControllingParams = xe->second.ControllingParams;
      entry.GlobalRelationShip = std::move(relations);
      xe->second = std::move(entry);
    } else {
      table.emplace(std::string(x), std::move(entry));
    }
  }
};

}  // namespace

// Joins the names of the set bits with commas, in table order whatever the order they were
// combined in. kMissingControllingAPICache together with kParamMismatch gives
// "MissingControllingAPICache,ParamMismatch", and no set bit gives an empty text.
std::string ParamValidateFlagsToString(ParamValidateFlags flags) {
  static constexpr std::pair<ParamValidateFlags, std::string_view> kNames[] = {
      {kMissingControllingAPICache, "MissingControllingAPICache"},
      {kMissingControllingParamCache, "MissingControllingParamCache"},
      {kMissingControlledParam, "MissingControlledParam"},
      {kParamMismatch, "ParamMismatch"},
      {kMissingControllingParam, "MissingControllingParam"},
      {kMissingControllingParamCacheOOO, "MissingControllingParamCacheOOO"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

bool controlParamInit() { return true; }

// Builds a new config beside the one in use and returns it only at the end. An unreachable file,
// an empty object or a missing controlled list ends the update early, while a bad item inside the
// lists is logged and skipped.
PolicyUpdateResult controlParamPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                            const ControlParamOptions& options) {
  PolicyUpdateResult failed;
  // 1.
  auto cfg = std::make_shared<ControlParamPerAppConfigType>();
  auto global = std::make_shared<ControlParamGlobalConfigType>();
  cfg->paramsExcludeValuesCfg = ParamUpdatePolicy(app).values;

  // 2. The component file.
  std::string dir = AppSettingOr(app, "localpolicydir", "/policies/active/",
                                 "Local policy dir not present in policy, assuming default");
  std::string sub = AppSettingOr(app, "remotepolicycomponenturls.control-params.dirname", "control-params/",
                                 "control param policy dir not present in policy, assuming default");
  std::string name = AppSettingOr(app, "remotepolicycomponenturls.control-params.filename", "control-params.json",
                                  "control param policy filename not present in policy, assuming default");
  std::string checksum = AppSettingOr(app, "remotepolicycomponenturls.control-params.checksum", "",
                                      "control param policy checksum not present in policy, assuming default");
  // The parts are joined without adding a separator, so each directory setting must end in its own
  // slash. The defaults give "/policies/active/control-params/control-params.json".
  std::string path = dir + sub + name;

  // 3.-5. The version, and the category allow-list.
  uint32_t version = 1;
  // Starts from the previous version, or from 1 when there is none, and rises by one only if the
  // checksum differs: 4 stays 4 for the same checksum and becomes 5 for another. The data handler
  // ignores sessions created under a different version, so a needless rise would set live sessions
  // aside.
  if (const uint32_t* v = std::any_cast<uint32_t>(&previous.Version)) version = *v;
  WhitelistConfigType category;
  WhiteListLoadAPICfg(category, json::value(GetSmartDetectionWhitelistAPIs(app)), options.allowList);
  if (checksum != previous.CheckSum) {
    ++version;
    LError(nullptr, "New Control Params Global Config ModuleVersion is: ", version);
  }

  // 6.-8. The file, whole.
  LError(nullptr, "control params config file:", path);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    LError(nullptr, "Error reading control params file:", path, " err:", "cannot access ", path, ": ", ec.message());
    return failed;
  }
  json::object file = ReadJsonObjectFile(path, "Couldnt open control params file:");
  if (file.empty()) {
    LError(nullptr, "No relevant configurations present for control param");
    return failed;
  }

  // 9.-11. Rule id (with the debounce handler), samples, action.
  if (auto t = Text(file, "policyruleid")) global->PolicyRuleID = UnsignedOrZero(*t);
  // Held findings are filed under this rule id, so the handler is registered after the id has been
  // read from the file.
  holdqueue::AlertDebounceHandlerRegister(global->PolicyRuleID, ControlParamAlertDebounceHandler);
  // Numbers are written as text in this file. A plain JSON number is reported as the wrong type,
  // and the default stays in place.
  if (auto t = Text(file, "max_samples")) global->MaxSamples = UnsignedOrZero(*t);
  if (auto t = Text(file, "action")) global->Action = GetPolicyActionStringToAction(*t, true);

  // 12. The controlled parameters, and the application's BOLA mark.
  const json::value* controlled_v = file.if_contains("controlled-params-v1");
  const json::array* controlled = controlled_v ? AsArray(*controlled_v, "controlled-params-v1") : nullptr;
  // A missing list fails the update, unlike an empty one, which is a valid policy without
  // relationships.
  if (!controlled) {
    LError(nullptr, "No controlled params config present");
    return failed;
  }
  // The application's mark follows the file on each update that gets this far: set when there is
  // something to check, cleared when the list is empty.
  if (!controlled->empty()) {
    if (options.setAppBolaFlag) options.setAppBolaFlag(app.AppName);
  } else {
    if (options.resetAppBolaFlag) options.resetAppBolaFlag(app.AppName);
    LTrace(nullptr, "No controlled params config present");
  }

  // 13. The file's own allow-lists.
  WhitelistConfigType relationships, apis;
  if (const json::value* v = file.if_contains("whitelisted-relationship-ids"))
    WhiteListLoadRelationshipIdCfg(relationships, *v);
  if (const json::value* v = file.if_contains("whitelisted-apis")) WhiteListLoadAPICfg(apis, *v, options.allowList);

  // 14.-16. Every controlled API, members in document order.
  ParamModelStatsType stats;
  // The loader fills cfg and stats through references, so both must be declared before it and stay
  // in place until the loop ends.
  Loader loader{app, *cfg, category, relationships, apis, stats};
  for (const auto& element : *controlled) {
    const json::object* by_api = AsObject(element, "controlled-params-v1");
    if (!by_api) continue;
    for (const auto& [x, value] : *by_api) loader.LoadControlledAPI(x, value);
  }
  // Moves the statistics out from under the loader, so it must not load anything after this line.
  ParamSaveModelStats(ControlParamModelStats, app.AppName, std::move(stats));

  // 17. Rules allow-listed for some APIs.
  if (const json::value* v = file.if_contains("whitelisted-rule-api")) {
    // Has to follow the loading loop: LoadControlledAPI assigns a fresh entry, and an allow-list
    // set earlier would be lost with the old one.
    if (const json::object* by_rule = AsObject(*v, "whitelisted-rule-api")) {
      for (const auto& [key, apis_v] : *by_rule) {
        std::string err;
        // A key that is not an unsigned number skips only that rule, and the remaining rules are
        // still read.
        auto id = settings::ParseUnsigned(key, &err);
        if (!id) {
          LError(nullptr, "Invalid rule id, err:", err);
          continue;
        }
        const json::array* list = AsArray(apis_v, key);
        if (!list) continue;
        for (const auto& a : *list) {
          if (!a.is_string()) {
            WrongType(key, "a text", a);
            continue;
          }
          std::string_view api = a.get_string();
          LError(nullptr, "Controlparams: WL: rule_id:", *id, " with API:", api);
          // Creates the entry if the API has none. Such an entry holds only the allow-list, which
          // is enough for both checks, as they find no relationships in it.
          auto& entry = cfg->APIPropertiesCfg[std::string(api)];
          if (!entry.ControlParamWhitelist) entry.ControlParamWhitelist.emplace();
          entry.ControlParamWhitelist->insert(*id);
        }
      }
    }
  }

  // 18. Rules allow-listed for every API of the file.
  if (const json::value* v = file.if_contains("whitelisted-rules")) {
    // Runs last so that the rules also reach entries created by the per-API allow-list just above.
    // APIs without an entry have nothing to check and need no mark.
    if (const json::array* rules = AsArray(*v, "whitelisted-rules")) {
      for (const auto& r : *rules) {
        if (!r.is_string()) {
          WrongType("whitelisted-rules", "a text", r);
          continue;
        }
        uint64_t id = UnsignedOrZero(std::string_view(r.get_string()));
        for (auto& [api, entry] : cfg->APIPropertiesCfg) {
          if (!entry.ControlParamWhitelist) entry.ControlParamWhitelist.emplace();
          // Zero is never added as a rule id, but by now the entry has a set, so an API with no
          // other rule shows an empty object instead of null in the JSON output.
          if (id == 0) continue;
          LError(nullptr, "Controlparams: WL: rule_id:", id);
          entry.ControlParamWhitelist->insert(id);
        }
      }
    }
  }

  // 19.
  cfg->controlParamGlobalCfg = std::move(global);
  PolicyUpdateResult r;
  r.ok = true;
  // Stored as a pointer to const, so records being handled can share the config while nothing
  // changes it. The type inside a std::any must match exactly when read back, so readers have to
  // ask for this same const type.
  r.obj.PolicyObj = std::shared_ptr<const ControlParamPerAppConfigType>(std::move(cfg));
  r.obj.Info.Version = version;
  r.obj.Info.CheckSum = checksum;
  return r;
}

ModuleSlots ControlParamModuleSlots(std::function<ControlParamOptions()> options) {
  ModuleSlots s;
  s.init = controlParamInit;
  s.data = controlParamDataHandler;
  // options() is called on every update, not once at registration, so each update works with the
  // current allow-list and flag callbacks.
  s.policy = [options = std::move(options)](const SystemPolicyObject& app, const ModulePolicyInfoType& previous) {
    return controlParamPolicyUpdate(app, previous, options());
  };
  s.timer = [] {};
  s.dump = [] {};
  s.policyJson = [](const std::any& obj) -> boost::json::value {
    // An object of another type, or none at all, gives an empty JSON object.
    if (auto c = PolicyObjAs<ControlParamPerAppConfigType>(obj)) return ControlParamPerAppConfigToJson(*c);
    return boost::json::object();
  };
  return s;
}

std::shared_ptr<const ControlParamPerAppConfigType> ControlParamPolicyOf(std::string_view app) {
  return ModuleAppPolicyAs<ControlParamPerAppConfigType>(ModulesID::ControlParam, app);
}

namespace {

json::object ControlledJson(const ControlledParameterPropertiesCfg& c) {
  return {{"ControllingAPI", c.ControllingAPI},
          {"ControllingParam", c.ControllingParam},
          {"ControlledParam", ParamCfgToJson(c.ControlledParam)},
          {"ControlledPath", c.ControlledPath},
          {"Relation", c.Relation}};
}

// Null and empty stay apart in the output: an API without a controlled list shows null, one with
// an empty list shows [].
json::value ControlledListJson(const ControlledParamsList* list) {
  if (!list) return nullptr;
  json::array a;
  for (const auto& c : *list) a.push_back(ControlledJson(c));
  return a;
}

json::value ControllingJson(const ControllingParamsMap* map) {
  if (!map) return nullptr;
  json::object o;
  // The parameter path serves as the key, as it does in the map, so each path appears once.
  for (const auto& [path, c] : *map) o[path] = json::object{{"Param", ParamCfgToJson(c.Param)}, {"Relation", c.Relation}};
  return o;
}

}  // namespace

// Writes the per-API table only; the rule id, sample limit, action and excluded values are not
// part of the output. Optional members that are unset appear as null, so every API shows the same
// four keys.
json::object ControlParamPerAppConfigToJson(const ControlParamPerAppConfigType& c) {
  json::object apis;
  for (const auto& [api, e] : c.APIPropertiesCfg) {
    json::object o;
    o["ControllingParams"] = ControllingJson(e.ControllingParams.get());
    o["ControlledParams"] = ControlledListJson(e.ControlledParams ? &*e.ControlledParams : nullptr);
    if (e.ControlParamWhitelist) {
      json::object wl;
      // The set is written as an object with the ids as keys, since JSON keys must be text: ids 7
      // and 9 give {"7":{},"9":{}}.
      for (uint64_t id : *e.ControlParamWhitelist) wl[std::to_string(id)] = json::object{};
      o["ControlParamWhitelist"] = std::move(wl);
    } else {
      o["ControlParamWhitelist"] = nullptr;
    }
    if (e.GlobalRelationShip) {
      // A controlled list shared by several relation rows is written out in full under each of
      // them.
      json::array g;
      for (const auto& rel : *e.GlobalRelationShip)
        g.push_back(json::object{{"ControllingParams", ControllingJson(rel.ControllingParams.get())},
                                 {"ControlledParams", ControlledListJson(rel.ControlledParams.get())}});
      o["GlobalRelationShip"] = std::move(g);
    } else {
      o["GlobalRelationShip"] = nullptr;
    }
    apis[api] = std::move(o);
  }
  return {{"APIPropertiesCfg", std::move(apis)}};
}

}  // namespace dorrik
