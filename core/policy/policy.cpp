/*
 * Loads the policy file and answers lookups in it. A load reads and parses the file, checks its
 * shape, and compares versions with the previous load; each changed application becomes an object
 * holding both its raw JSON and a flat map of dotted keys. The lookups then build such keys, and
 * the listed rules and APIs are read by counting up an index until an entry is missing. Versions
 * and names of the last accepted load live in one published state that is replaced as a whole,
 * after all objects are built.
 */
#include "core/policy/policy.h"

#include <atomic>

#include "core/config/published.h"
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/config/json_time.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/file.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace json = boost::json;
namespace {

constexpr std::string_view kDefaultPolicyDir = "/usr/local/tervolan-kelbrin/config/policies/active/";

// Replaced, never changed in place, so a reader's snapshot stays valid during a load.
Published<PolicyLoaderState> g_state{std::make_shared<const PolicyLoaderState>()};
std::atomic<uint64_t> g_free_rule_id{1};

// How deep a policy file may nest its objects and lists. A real policy
// needs a few dozen levels; the bound keeps the flattening's recursion,
// which follows the nesting, far inside a thread's stack.
constexpr std::size_t kPolicyMaxDepth = 1000;

// Numbers as the flattened keys show them: integers exactly, other values in
// their shortest decimal form without an exponent (1e21 is a 1 and 21 zeros).
std::string NumberText(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string out;
  // Reached only for doubles. Callers must have ruled out every kind that is not a number before
  // calling.
  text::AppendPlainDecimal(out, v.get_double());
  return out;
}

double NumberValue(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// The top-level version as a whole number (fraction dropped), or nothing
// when it cannot be written as an unsigned number.
std::optional<uint64_t> WholeVersion(const json::value& v) {
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<uint64_t>(v.get_int64());
  }
  if (v.is_uint64()) return v.get_uint64();
  double d = std::trunc(v.get_double());
  // The negated test also refuses NaN, and the upper bound is 2^64, from which on the cast would
  // be undefined. So 2.9 gives 2, and -0.5 truncates to negative zero and gives 0.
  if (!(d >= 0) || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// "map[a:1 b:2]", keys in order, as the versions are logged.
std::string VersionsText(const std::map<std::string, double>& versions) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [name, version] : versions) {
    if (!first) s.push_back(' ');
    first = false;
    s += name;
    s.push_back(':');
    text::AppendFloat(s, version);
  }
  s.push_back(']');
  return s;
}

// The shape every accepted file has. Returns the reason it is rejected.
std::optional<std::string> CheckShape(const json::value& doc, std::vector<std::string>& names) {
  if (!doc.is_object()) return "the top level is not an object";
  const auto& top = doc.get_object();
  auto version = top.find("version");
  if (version == top.end()) return "\"version\" is missing";
  if (!version->value().is_number()) return "\"version\" is not a number";
  // ParseSystemPolicy relies on this check when it dereferences WholeVersion without testing it.
  if (!WholeVersion(version->value())) return "\"version\" is not an unsigned number";
  auto apps = top.find("applications");
  if (apps == top.end()) return "\"applications\" is missing";
  if (!apps->value().is_array()) return "\"applications\" is not a list";
  names.clear();
  for (const auto& name : apps->value().get_array()) {
    if (!name.is_string()) return "\"applications\" holds a value that is not a text";
    names.emplace_back(name.get_string());
  }
  // Added to the listed names so that it is checked, versioned and loaded like an application,
  // without the file having to list it.
  names.emplace_back("app_domain_config");
  for (const auto& name : names) {
    auto it = top.find(name);
    // A listed name may have no object in the file, and an object may have no version; neither
    // rejects the file.
    if (it == top.end()) continue;
    if (!it->value().is_object()) return "the value of \"" + name + "\" is not an object";
    const auto& obj = it->value().get_object();
    if (auto v = obj.find("version"); v != obj.end() && !v->value().is_number())
      return "the \"version\" of \"" + name + "\" is not a number";
  }
  return std::nullopt;
}

// "shop" and "mode" give "shop.mode".
std::string JoinPath(std::string_view prefix, std::string_view key) {
  std::string path;
  path.reserve(prefix.size() + 1 + key.size());
  path.append(prefix).push_back('.');
  path.append(key);
  return path;
}

// Takes only texts, booleans and numbers. Everything is kept as text, so a true in the file and
// the text "true" can't be told apart afterwards.
void StoreScalar(const json::value& v, std::string path, SystemPolicyObject::FlatMap& target) {
  std::string value;
  if (v.is_string()) value = std::string(v.get_string());
  else if (v.is_bool()) value = v.get_bool() ? "true" : "false";
  else value = NumberText(v);
  target.insert_or_assign(std::move(path), std::move(value));
}

}  // namespace

// Follows nested objects and adds one key part per level: with prefix "shop", {"a":{"b":1}} gives
// "shop.a.b" with the text "1". An empty object leaves no key at all. The recursion is as deep as
// the input, which the loader bounds when it parses.
void create_policy_object(const json::object& object, std::string_view prefix, SystemPolicyObject::FlatMap& target) {
  for (const auto& kv : object) {
    std::string_view key = kv.key();
    const json::value& v = kv.value();
    std::string path = JoinPath(prefix, key);
    if (v.is_null()) {
      LError(nullptr, "nil val for key:", path);
    } else if (v.is_object()) {
      create_policy_object(v.get_object(), path, target);
    } else if (v.is_array()) {
      const auto& list = v.get_array();
      // Lists are flattened only under three known keys. Here the position becomes a key part, as
      // in "shop.whitelisted-apis.0.route".
      if (key == "whitelisted-apis") {
        for (size_t i = 0; i < list.size(); ++i) {
          std::string elem = text::Print(path, ".", i);
          if (list[i].is_object()) create_policy_object(list[i].get_object(), elem, target);
          else LError(nullptr, "Invalid element, not an object, for:", elem);
        }
      } else if (key == "whitelisted-rules" || key == "blocking-rules") {
        // The index is the position in the list, so a refused element leaves its number unused
        // instead of shifting the later ones down.
        for (size_t i = 0; i < list.size(); ++i) {
          std::string elem = text::Print(path, ".", i);
          if (list[i].is_string()) target.insert_or_assign(std::move(elem), std::string(list[i].get_string()));
          else LError(nullptr, "Invalid element, not a text, for:", elem);
        }
      } else {
        // Elements of other lists reach only the log, not the flat map. They can still be read
        // from the raw AppConfig.
        for (size_t i = 0; i < list.size(); ++i) LError(nullptr, "Unknown type for:", path, ".", i);
      }
    } else {
      StoreScalar(v, std::move(path), target);
    }
  }
}

// The view points into this object's map, so it must not outlive the object. A key stored with an
// empty text is found and differs from a missing one.
std::optional<std::string_view> SystemPolicyObject::GetVal(std::string_view key) const {
  auto it = Obj.find(key);
  if (it == Obj.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> SystemPolicyObject::GetAppVal(std::string_view key) const {
  return GetVal(JoinPath(AppName, key));
}

// Flat keys start with the name of their own object, so in objects built by the loader this finds
// something only in the one named app_domain_config.
std::optional<std::string_view> SystemPolicyObject::GetAppDomainVal(std::string_view key) const {
  return GetVal(JoinPath(JoinPath("app_domain_config", Env.AppDomain), key));
}

// The path must be complete, including the application name, since it goes to GetVal as it is;
// GetListedApiFromPolicy adds the name itself.
std::map<uint64_t, PolicyRuleInfo> SystemPolicyObject::GetListedRuleFromPolicy(std::string_view path) const {
  LError(nullptr, "GetListedRuleFromPolicy rulepath:", path);
  std::map<uint64_t, PolicyRuleInfo> rules;
  for (size_t i = 0;; ++i) {
    std::string key = text::Print(path, ".", i);
    auto v = GetVal(key);
    if (!v) {
      LError(nullptr, "GetListedRuleFromPolicy break for apipath: ", key);
      return rules;
    }
    // Text that is not an unsigned number becomes rule 0. A second such entry then counts as a
    // duplicate of 0 and is skipped.
    uint64_t id = settings::ParseUnsigned(*v).value_or(0);
    if (rules.count(id)) {
      LError(nullptr, "GetListedRuleFromPolicy ruleid being duplicate ..ignoring apipath: ", key, "rule: ", id);
      continue;
    }
    rules[id].Ruleid = id;
  }
}

namespace {

// Reads listed APIs entry by entry; `field(i, name)` gives the text of
// member `name` of entry `i`, or nothing.
template <class Field>
std::map<std::string, PolicyAPIInfo, std::less<>> ReadListedApis(std::string_view path, Field field) {
  // The route decides: the first index without one ends the list, and a repeated one is skipped,
  // so the first entry for a route wins. With the routes /a, /a, /b the result holds /a from entry
  // 0 and /b from entry 2.
  LError(nullptr, "GetListedApiFromPolicy rulepath:", path);
  std::map<std::string, PolicyAPIInfo, std::less<>> apis;
  for (size_t i = 0;; ++i) {
    std::string entry = text::Print(path, ".", i);
    auto route = field(i, "route");
    if (!route) {
      LError(nullptr, "GetListedApiFromPolicy break for apipath: ", entry);
      return apis;
    }
    if (apis.count(*route)) {
      LError(nullptr, "GetListedApiFromPolicy route being duplicate ..ignoring apipath: ", entry, "route: ", *route);
      continue;
    }
    PolicyAPIInfo info;
    // An id that is present but unreadable gives 0; only a missing one draws a fresh number.
    if (auto id = field(i, "policyruleid")) {
      info.Ruleid = settings::ParseUnsigned(*id).value_or(0);
    } else {
      LError(nullptr, "GetListedApiFromPolicy ruleid not found for apipath: ", entry);
      info.Ruleid = PolicyGetFreeRuleId();
    }
    info.Host = std::string(field(i, "host").value_or(""));
    apis.emplace(std::string(*route), std::move(info));
  }
}

}  // namespace

// The path is relative to the application: for "shop", the path "whitelisted-apis" and entry 0,
// the route is looked up under "shop.whitelisted-apis.0.route".
std::map<std::string, PolicyAPIInfo, std::less<>> SystemPolicyObject::GetListedApiFromPolicy(std::string_view path) const {
  return ReadListedApis(path, [&](size_t i, std::string_view name) -> std::optional<std::string> {
    auto v = GetVal(text::Print(AppName, ".", path, ".", i, ".", name));
    if (!v) return std::nullopt;
    return std::string(*v);
  });
}

std::map<std::string, PolicyAPIInfo, std::less<>> SystemPolicyObject::GetListedApiFromAppConfig(
    std::string_view path) const {
  // Walk the dotted path through the raw object.
  const json::value* list = nullptr;
  // For "a.b" the first round finds a and steps into it, and the second finds b and stops there.
  // If a part is missing or a middle part is not an object, `list` ends up null and the result is
  // empty.
  const json::object* at = &AppConfig;
  for (std::string_view rest = path; at;) {
    size_t dot = rest.find('.');
    list = at->if_contains(rest.substr(0, dot));
    if (!list || dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    at = list->if_object();
    list = nullptr;
  }
  if (list && !list->is_array() && !list->is_object()) {
    LError(nullptr, "GetListedApiFromPolicy neither a list nor an object: ", path);
    list = nullptr;
  }
  return ReadListedApis(path, [&](size_t i, std::string_view name) -> std::optional<std::string> {
    const json::value* entry = nullptr;
    // Entries may come as a list or as an object with the keys "0", "1" and so on; both are read
    // by the same index.
    if (list && list->is_array()) entry = i < list->get_array().size() ? &list->get_array()[i] : nullptr;
    else if (list) entry = list->get_object().if_contains(std::to_string(i));
    const json::object* o = entry ? entry->if_object() : nullptr;
    const json::value* v = o ? o->if_contains(name) : nullptr;
    // Nulls, objects and lists count as absent, so an entry whose route is one of these ends the
    // reading like a missing route.
    if (!v || v->is_null() || v->is_object() || v->is_array()) return std::nullopt;
    // The same text the flattened keys carry.
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_bool()) return std::string(v->get_bool() ? "true" : "false");
    return NumberText(*v);
  });
}

// The getters below each take the newest snapshot, so two calls may see different loads. Code that
// needs the version and the names to match should hold on to one snapshot.
std::shared_ptr<const PolicyLoaderState> GetPolicyLoaderState() { return g_state.load(); }
std::string GlobalPolicyVersion() { return GetPolicyLoaderState()->GlobalPolicyVersion; }
std::vector<std::string> GetPolicyAppList() { return GetPolicyLoaderState()->PolicyAppList; }
bool PolicyAppSetContains(std::string_view name) { return GetPolicyLoaderState()->PolicyAppSet.count(name) > 0; }

// The argument wins over the environment, and that over the built-in directory. A variable set to
// an empty text counts as not set. A directory ending in a slash gives a double one, which the
// file system treats as one.
std::string PolicyFilePath(std::string_view dir) {
  std::string d(dir);
  if (d.empty()) d = LookupEnv("TERVOLAN_POLICY_DIR").value_or("");
  if (d.empty()) d = kDefaultPolicyDir;
  return d + "/policy.json";
}

// Returns nothing when the file can't be read, parsed or accepted, or when its version is
// unchanged and the load is not forced; the published state then stays as it was. An empty map is
// a different result: the file's version is new, but no application changed.
std::optional<SystemPolicyMap> ParseSystemPolicy(std::string_view dir, bool forced) {
  const std::string path = PolicyFilePath(dir);
  std::string content, err;
  if (!settings::ReadWholeFile(path, content, err)) {
    LError(nullptr, "Global Policy: Failed to read file: ", path, " err: ", err);
    return std::nullopt;
  }
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = kPolicyMaxDepth;
  json::value doc = json::parse(content, ec, {}, opts);
  if (ec) {
    std::string reason = ec == json::error::too_deep
                             ? "nested deeper than " + std::to_string(kPolicyMaxDepth) + " levels"
                             : ec.message();
    LError(nullptr, "Global Policy: Failed to unmarshall: ", path, " err: ", reason);
    return std::nullopt;
  }
  content = std::string();  // the parsed tree is all we need from here on
  std::vector<std::string> names;
  if (auto reason = CheckShape(doc, names)) {
    LError(nullptr, "Global Policy: Invalid policy file: ", path, " err: ", *reason);
    return std::nullopt;
  }
  const auto& top = doc.get_object();

  // One snapshot serves the whole load, so all comparisons are made against the same earlier
  // versions.
  auto previous = GetPolicyLoaderState();
  auto state = std::make_shared<PolicyLoaderState>();
  state->GlobalPolicyVersion = std::to_string(*WholeVersion(top.at("version")));
  // An edit that does not change the whole part of the top-level version is not picked up by a
  // normal load: 7 and 7.5 both read as "7".
  if (!forced && state->GlobalPolicyVersion == previous->GlobalPolicyVersion) {
    LError(nullptr, "No change in global policy");
    return std::nullopt;
  }
  LErrorf(nullptr, "Global policy version:%+v", state->GlobalPolicyVersion);
  LErrorf(nullptr, "Current app policy versions: %+v", VersionsText(previous->AppPolicyVersions));

  SystemPolicyMap result;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    // Recorded before the checks below, so the name list also holds applications that have no
    // object or did not change. MergePolicyInForce needs them there to keep their earlier objects.
    state->PolicyAppList.push_back(name);
    state->PolicyAppSet.insert(name);
    auto it = top.find(name);
    if (it == top.end()) continue;
    const json::object& raw = it->value().get_object();
    double version = 0;
    if (auto v = raw.find("version"); v != raw.end()) {
      version = NumberValue(v->value());
      // Stored even if the application is skipped below, because the new state starts empty and
      // the next load compares against it.
      state->AppPolicyVersions[name] = version;
      auto before = previous->AppPolicyVersions.find(name);
      // Only equality skips an application, so going back from 3 to 2 loads it again. An object
      // without a version never gets here and is loaded each time.
      if (!forced && before != previous->AppPolicyVersions.end() && before->second == version) {
        LError(nullptr, "No change in policy for app:", name, " current version:", version);
        continue;
      }
    }
    LError(nullptr, "app:", name, " version:", version);
    auto obj = std::make_shared<SystemPolicyObject>();
    obj->File = path;
    obj->Updated = now;
    obj->AppName = name;
    obj->AppConfig = raw;
    create_policy_object(raw, name, obj->Obj);
    LPrintln(nullptr, "\n===========\n");
    LPrintln(nullptr, "=========== App:", name, " Policy: \n", json::serialize(raw));
    LPrintln(nullptr, "\n===========\n");
    result.insert_or_assign(name, std::move(obj));
  }
  // Published last, so readers move from the complete old state to the complete new one.
  g_state.store(std::move(state));
  return result;
}

// Empty members are left out, so a reader of this JSON must not count on any key except "Updated".
json::object SystemPolicyObjectToJson(const SystemPolicyObject& p) {
  json::object o;
  if (!p.Obj.empty()) {
    json::object flat;
    for (const auto& [k, v] : p.Obj) flat[k] = v;
    o["obj"] = std::move(flat);
  }
  if (!p.File.empty()) o["FileName"] = p.File;
  // A time is never "empty" as JSON sees it: the zero time is shown too.
  o["Updated"] = JsonTime(p.Updated);
  if (!p.AppConfig.empty()) o["appConfig"] = p.AppConfig;
  if (!p.AppName.empty()) o["AppName"] = p.AppName;
  return o;
}

// The counter starts at 1 and the value after the increment is returned, so the first id is 2.
// Relaxed order is enough, as callers on different threads only need different numbers.
uint64_t PolicyGetFreeRuleId() { return g_free_rule_id.fetch_add(1, std::memory_order_relaxed) + 1; }

// A missing value and an unknown one differ: without a value the action is Log, while a word not
// in the table gives NoSimulationModeAction. The comparison is exact, so "detection" counts as
// unknown.
ModuleAction GetPolicyActionStringToAction(std::string_view value, bool present) {
  if (!present) return ModuleAction::Log;
  struct Word {
    std::string_view word;
    ModuleAction action;
  };
  static constexpr Word kWords[] = {
      {"Detection", ModuleAction::Log},
      {"Simulation", ModuleAction::Log},
      {"Enforcement", ModuleAction::NoSimulationModeAction},
      {"ModuleActionLog", ModuleAction::Log},
      {"ModuleActionSkip", ModuleAction::Skip},
      {"ModuleActionBlock", ModuleAction::Block},
      {"ModuleActionIgnore", ModuleAction::Ignore},
      {"ModuleActionRateLimit", ModuleAction::RateLimit},
      {"ModuleActionTimedBlock", ModuleAction::Block},
      {"NoSimulationModeAction", ModuleAction::NoSimulationModeAction},
      {"ModuleActionSkipAndBlock", ModuleAction::SkipAndBlock},
      {"ModuleActionBlockThreatActor", ModuleAction::Block},
  };
  for (const auto& w : kWords)
    if (w.word == value) return w.action;
  return ModuleAction::NoSimulationModeAction;
}

// These texts are for display and are not the words the table above accepts, so they can't be read
// back through it.
std::string GetPolicyActionToString(ModuleAction action) {
  switch (action) {
    case ModuleAction::RateLimit: return "RateLimit";
    case ModuleAction::Skip: return "Skip";
    case ModuleAction::Ignore: return "Ignore";
    case ModuleAction::Log: return "Log/Allow";
    case ModuleAction::Block: return "Block";
    case ModuleAction::NoSimulationModeAction: return "SimulationNotConfigured";
    case ModuleAction::SkipAndBlock: return "SkipAndBlock";
    case ModuleAction::BlockThreatActor: return "BlockThreatActor";
    case ModuleAction::TimedBlock: return "TimedBlock";
    // Keeps the number visible for a value outside the named ones: 42 would show as "UNKNOWN42".
    default: return "UNKNOWN" + std::to_string(static_cast<int32_t>(action));
  }
}

// Forgets the last load, so the next one has no earlier versions to compare with, and restarts the
// free ids at 2.
void ResetPolicyLoaderForTest() {
  g_state.store(std::make_shared<const PolicyLoaderState>());
  g_free_rule_id.store(1);
}

}  // namespace dorrik
