// The firewall module's policy side: the process-wide settings record, the
// loading of the rule files (laid out as the OWASP Core Rule Set) into the
// one engine instance the module owns, the decision when to load them
// again, and the two rule-id lists that choose which matched rules become
// findings (blocking) or are only reported (logging).
//
//   initIntegratedWafWrapper(options);          // the row's init, once
//   wafGlobalPolicyUpdate(global);              // main loop: start and reload
//   auto obj = wafAppPolicyUpdate(app);         // main loop, per application
//   auto waf = GetApplicationWAFObject(name);   // any task: the instance
//
// Threading: policy updates run on the main loop. Each one publishes the
// settings record and both lists as one snapshot (FirewallPolicy()), and a
// new engine instance replaces the old one under the instance map's write
// lock; record tasks take the snapshot or the instance by reference count
// and finish on what they took.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "brackwin/waf.h"
#include "core/types/module_action.h"
#include "detection/allowlist/modsec_whitelist.h"
#include "pipeline/allowlist/whitelist_config.h"

namespace re2 {
class RE2;
}

namespace dorrik {
struct SystemPolicyObject;
}

namespace dorrik::waf {

// What the module takes from the process settings, read once at start.
struct FirewallOptions {
  // BRACKWIN_WAF: the rule engine is used (unset, or exactly "true").
  bool brackwinWaf = true;
  // BRACKWIN_WAF_DIR: where the rule files' contents are read from; empty
  // reads them from the policy tree.
  std::string brackwinWafDir;
  // MAX_THREADS, shown as WAFStats.MaxInstances.
  uint32_t maxThreads = 15;
  // DISABLE_FEATURE_API_ONLY_WHITELISTING.
  AllowListOptions allowList;
  // DISABLE_FEATURE_WAF_HEADER_PARAM_WHITELISTING.
  bool disableHeaderParamWhitelisting = false;
};

struct ModsecPolicyType {
  std::string WAFDirFull = "/policy/active/waf/";
  ModuleAction Actions = ModuleAction::Log;
  bool Enabled = true;
  std::string RulesVersion = "0.0.0";
  std::string PolicyVersion = "0";
  uint64_t UpdateCount = 0;
  int HideFields = 0;
  int MaxBodyLen = 0;
};
// {"WAFDirFull": ..., "Actions": 4, ...}, every field.
boost::json::object ModsecPolicyToJson(const ModsecPolicyType& p);

// One rule-id list: the policy's entries joined by "|". A rule id is on the
// list when the expression finds a non-empty match anywhere in its decimal
// text (policies anchor with ^ and $).
struct ModsecMatchingRulesConfigType {
  std::shared_ptr<const re2::RE2> Regex;  // null: the list is empty
  std::string RegexString;
};
// {"RegexString": ...}, the member left out when empty.
boost::json::object MatchingRulesConfigToJson(const ModsecMatchingRulesConfigType& c);
bool RuleIdOnList(const ModsecMatchingRulesConfigType& list, uint64_t ruleId);

// The settings record and both lists as one global policy update left them.
struct FirewallPolicyState {
  ModsecPolicyType modsecPolicy;
  ModsecMatchingRulesConfigType blockingRulesConfig;
  ModsecMatchingRulesConfigType loggingRulesConfig;
};
// The snapshot in force; never null.
std::shared_ptr<const FirewallPolicyState> FirewallPolicy();
// The options given to the init.
const FirewallOptions& FirewallSettings();

// The holder of one engine instance.
struct Brackwin_WAF {
  std::string owner;
  std::shared_ptr<brackwin::WAF> brackwinWAF;
};

// The per-application policy object the registry keeps for the module.
struct WAFPerAppPolicyObjType {
  std::shared_ptr<const dorrik::ModsecWhitelist> ModsecWhitelist;  // never null
  bool Enabled = false;
};
boost::json::object WAFPerAppPolicyObjToJson(const WAFPerAppPolicyObjType& obj);

// The row's init: counts MaxInstances, empties the context map and the
// instance map, keeps the options. True.
bool initIntegratedWafWrapper(const FirewallOptions& options);

// Loads the rules when needed, then rebuilds both lists, from the global
// policy object. True.
bool wafGlobalPolicyUpdate(const SystemPolicyObject& global);
// The steps of the update. ModsecLoadRules changes `policy` (a copy of the
// record in force) and loads the rules when needed.
void ModsecLoadRules(const SystemPolicyObject& global, ModsecPolicyType& policy);
ModsecMatchingRulesConfigType ModsecBlockingRulesConfigInit(const SystemPolicyObject& global);
ModsecMatchingRulesConfigType ModsecLoggingRulesConfigInit(const SystemPolicyObject& global);
bool ModsecShouldLoadRules(std::string_view newVersion, std::string_view oldVersion);

// The application's object; `ok` false (and Enabled false) without a
// "waf" object, so the registry keeps none.
struct WafAppPolicyResult {
  bool ok = false;
  std::shared_ptr<const WAFPerAppPolicyObjType> obj;
};
WafAppPolicyResult wafAppPolicyUpdate(const SystemPolicyObject& app);

// The instance "global", whatever the application; null (logged) without.
std::shared_ptr<const Brackwin_WAF> GetApplicationWAFObject(std::string_view appName);

// Rule loading. `dir` is the policy tree's firewall directory (P); the
// contents come from BRACKWIN_WAF_DIR (D) when it is set. Null when the
// policy tree's rules/ cannot be listed.
brackwin::WAFConfigPtr brackwin_LoadCoreRules(const std::string& dir);
// The instance for `owner`, or null with the error logged.
// `file`, when given, is the rule file a trial build added last: the error
// line ends with " file:" and its path.
std::shared_ptr<Brackwin_WAF> createBrackwin_WAF(const std::string& owner, const brackwin::WAFConfigPtr& config,
                                                 std::string_view file = {});
// Loads and stores under `owner`: 0, or -1 when nothing could be built.
int ModSecLoadCoreRulesWrapper(const std::string& dir, const std::string& owner);
// Sends the hide flag to the instance "global".
void ModSecUpdateConfigWrapper(int hide);

// Tests: back to the state at start, with these options.
void ResetFirewallForTest(const FirewallOptions& options);

}  // namespace dorrik::waf
