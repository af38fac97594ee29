// The policy file and its objects.
//
// The whole policy is one JSON file, "policy.json", in the directory named
// by TERVOLAN_POLICY_DIR. A load reads it, checks its shape, decides by the
// version numbers which objects changed since the last load, and turns each
// changed object into a `SystemPolicyObject`: the object flattened to dotted
// keys ("global.globalconfig.mode") mapping to value texts, with the raw
// JSON object kept beside it for readers that need lists or nested values.
//
// Loads run on the main loop only. A load either passes completely or
// changes nothing: the loader state (`PolicyLoaderState`) is published as
// one immutable snapshot at its end, so readers on other tasks see the old
// state or the new one, never a mix. Objects are immutable once returned and
// may be read from any task.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/module_action.h"

namespace dorrik {

struct PolicyRuleInfo {
  uint64_t Ruleid = 0;  // JSON "ruleid", left out when 0
};

struct PolicyAPIInfo {
  std::string Host;     // JSON "host", left out when empty
  uint64_t Ruleid = 0;  // JSON "ruleid", left out when 0
};

struct SystemPolicyObject {
  using FlatMap = std::map<std::string, std::string, std::less<>>;

  FlatMap Obj;                                   // dotted key path -> value text
  std::string File;                              // the file it was read from
  std::chrono::system_clock::time_point Updated; // when it was loaded
  boost::json::object AppConfig;                 // the raw object
  std::string AppName;                           // the object's name; first part of every key

  // The value under `key`, or nothing when the key is not in `Obj`. The view
  // lives as long as the object.
  std::optional<std::string_view> GetVal(std::string_view key) const;
  // GetVal of AppName + "." + key.
  std::optional<std::string_view> GetAppVal(std::string_view key) const;
  // GetVal of "app_domain_config." + APPLICATION_DOMAIN + "." + key.
  std::optional<std::string_view> GetAppDomainVal(std::string_view key) const;

  // Rule ids listed under path.0, path.1, ... (a full key path); the first
  // of two equal ids is kept.
  std::map<uint64_t, PolicyRuleInfo> GetListedRuleFromPolicy(std::string_view path) const;
  // Routes listed under AppName.path.i.route with their host and
  // "policyruleid"; an entry without a rule id gets PolicyGetFreeRuleId().
  std::map<std::string, PolicyAPIInfo, std::less<>> GetListedApiFromPolicy(std::string_view path) const;
  // The same list read from AppConfig, where `path` ("openapispec.blacklisted-apis")
  // names a list of entries or an object of entries keyed "0", "1", ...;
  // both forms give the same map.
  std::map<std::string, PolicyAPIInfo, std::less<>> GetListedApiFromAppConfig(std::string_view path) const;
};

// The object's JSON form as the command service shows it: "obj",
// "FileName", "Updated", "appConfig", "AppName", each left out when empty.
boost::json::object SystemPolicyObjectToJson(const SystemPolicyObject& obj);

using SystemPolicyPtr = std::shared_ptr<const SystemPolicyObject>;
// Object name -> object. "global" and "app_domain_config" are special; every
// other name is an application.
using SystemPolicyMap = std::map<std::string, SystemPolicyPtr, std::less<>>;

// What the last accepted load left behind.
struct PolicyLoaderState {
  std::string GlobalPolicyVersion;               // top-level "version"; empty before the first load
  std::map<std::string, double> AppPolicyVersions;  // object name -> its "version"
  std::vector<std::string> PolicyAppList;        // "applications" then "app_domain_config", in file order
  std::set<std::string, std::less<>> PolicyAppSet;
};

std::shared_ptr<const PolicyLoaderState> GetPolicyLoaderState();
std::string GlobalPolicyVersion();
std::vector<std::string> GetPolicyAppList();
bool PolicyAppSetContains(std::string_view name);

// Where a load reads from: `dir` when not empty, else TERVOLAN_POLICY_DIR,
// else the default directory; always followed by "/policy.json".
std::string PolicyFilePath(std::string_view dir = {});

// Loads the policy file. Returns nothing when the file cannot be read, does
// not parse, has the wrong shape, or (unless `forced`) carries the same
// top-level version as the last accepted load; otherwise the objects that
// changed, possibly none. `forced` also re-applies objects whose own version
// did not change.
std::optional<SystemPolicyMap> ParseSystemPolicy(std::string_view dir, bool forced);

// Flattens `object` into `target` under `prefix` (see the file comment).
void create_policy_object(const boost::json::object& object, std::string_view prefix,
                          SystemPolicyObject::FlatMap& target);

// A process-wide counter starting at 1: each call returns the next value
// (the first call returns 2). Policy updates only (main loop).
uint64_t PolicyGetFreeRuleId();

// The module action of a policy action word ("Detection", "Enforcement",
// "ModuleActionBlock", ...); an absent key gives Log, an unknown word
// NoSimulationModeAction.
ModuleAction GetPolicyActionStringToAction(std::string_view value, bool present);
inline ModuleAction GetPolicyActionStringToAction(const std::optional<std::string_view>& value) {
  return GetPolicyActionStringToAction(value.value_or(std::string_view{}), value.has_value());
}
// Display text of an action: "Log/Allow", "Block", ..., "UNKNOWN7".
std::string GetPolicyActionToString(ModuleAction action);

// Tests: forget every accepted load and reset the free rule id counter.
void ResetPolicyLoaderForTest();

}  // namespace dorrik
