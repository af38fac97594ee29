// The broken-user-authentication policy (module BrokenUserAuth, 18): per
// application, whether requests to authenticated APIs have their auth
// token checked (present, parsable, not expired), the rule ids and action
// of the findings, the switches that raise alerts on failure responses
// too, and the JWT "kid" path-traversal check's settings.
//
// BrokenUserAuthPolicyUpdate builds one BrokenUserAuthConfigType per
// application on every policy load, from the "broken_user_auth" section of
// the application's raw configuration and from its flattened
// "globalconfig.bua-..." keys. It never fails: a bad value keeps the
// field's default. The registry keeps the record as the module's policy
// object; from then on it is only read, on every intake task, without a
// lock. The alerts row (BrokenUserAuthAlerts, 19) reads the same record.
//
//   auto cfg = BrokenUserAuthPolicyOf("shop");   // null without a policy
//   if (cfg && cfg->Enabled && !cfg->RunBrokenUserAuthInSaaS) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/types/module_action.h"
#include "pipeline/allowlist/whitelist_config.h"
#include "pipeline/modules/registry.h"

namespace re2 {
class RE2;
}

namespace dorrik {

struct SystemPolicyObject;

inline constexpr uint64_t kBuaDefaultGraceSeconds = 300;
inline constexpr uint64_t kBuaMaxGraceSeconds = 1800;

struct BrokenUserAuthConfigType {
  bool Enabled = false;
  bool RaiseMissing4xx = false;     // missing-token alerts on failure responses too
  bool RaiseExpiry4xx = false;      // expired-token and no-expiry alerts on failure responses too
  bool RaiseExpiryUnauth = false;   // expiry checked on APIs not marked authenticated too
  bool RaiseMalformed4xx = false;   // malformed-token alerts on failure responses too
  bool RaiseOnUnmergedReq = false;  // alerts for requests that never met their response
  bool RunBrokenUserAuthInSaaS = false;  // the cloud runs the checks: both rows stand aside
  uint64_t TokenExpiryGraceSeconds = kBuaDefaultGraceSeconds;
  // The four rule ids: R, R+1, R+2, R+3 of "policyruleid".
  uint64_t MissingTokenPolicyRuleID = 0;
  uint64_t ExpiredTokenPolicyRuleID = 0;  // expired and no-expiry findings
  uint64_t MalformedTokenPolicyRuleID = 0;
  uint64_t JWTKidPathTraversalPolicyRuleID = 0;
  bool JWTKidTraversalCheckDisabled = false;
  // Kid values the kid check passes over; null for none. Compiled once,
  // matched from many tasks at once.
  std::shared_ptr<const re2::RE2> JWTKidSkipRegex;
  ModuleAction Action = ModuleAction::Ignore;  // the vote on a finding and the alerts' action
  std::string Severity = "High";
  int64_t Version = 0;
  WhitelistConfigType WhiteList;  // API, Rule and APIRule
};

// What the module rows need of the process settings.
struct BrokenUserAuthOptions {
  // DISABLE_FEATURE_BUA_ON_CONTROLLER: the policy keeps its defaults and
  // both data handlers answer Ignore.
  bool featureDisabled = false;
  AllowListOptions allowList;
};

// The module's init slot: nothing to do.
bool BrokenUserAuthInitFunc();

// The per-application policy slot; always ok, `previous` is not used.
PolicyUpdateResult BrokenUserAuthPolicyUpdate(const SystemPolicyObject& app, const ModulePolicyInfoType& previous,
                                              const BrokenUserAuthOptions& options);

// "whitelisted-apis" of the application's "broken_user_auth" section, or
// an empty list.
boost::json::array GetBrokenUserAuthWhitelistAPIs(const SystemPolicyObject& app);

// The application's policy record in force, or null.
std::shared_ptr<const BrokenUserAuthConfigType> BrokenUserAuthPolicyOf(std::string_view app);

// The operator's form: field names as keys, "WL" always, fields that are
// false, zero or empty left out, the skip expression never shown.
boost::json::object BrokenUserAuthConfigToJson(const BrokenUserAuthConfigType& c);

}  // namespace dorrik
