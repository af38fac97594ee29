/*
 * Turns the global policy into what record tasks read: an immutable snapshot of settings and
 * rule-id lists, and one engine instance in a locked map. A global update copies the snapshot,
 * lets version texts decide whether the rule files are loaded again, compiles both lists and
 * publishes the copy in a single store. A load goes from file names to a configuration, to a built
 * engine, to the map slot, and the slot is swapped only once the build has succeeded, so a failed
 * load leaves the earlier instance serving. The init must set the options first.
 */
#include "detection/waf/firewall_policy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "core/config/published.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/file.h"
#include "core/stats/stats_records.h"
#include "detection/waf/firewall_inspect.h"

namespace dorrik::waf {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGlobalOwner = "global";
constexpr std::string_view kExclusionAfterCrs = "RESPONSE-999-EXCLUSION-RULES-AFTER-CRS.conf";
constexpr int64_t kMissingInstanceLineSeconds = 60;

// The cell starts with a default state, so a reader that comes before the first update still gets
// a snapshot.
Published<FirewallPolicyState>& PolicyCell() {
  static Published<FirewallPolicyState> cell(std::make_shared<const FirewallPolicyState>());
  return cell;
}

// The init assigns this plain object without a lock, so it has to finish before other threads read
// the options.
FirewallOptions& Options() {
  static FirewallOptions options;
  return options;
}

// The instance map: owner -> holder. Only "global" is ever stored.
struct WafObjectMap {
  std::shared_mutex mu;
  bool created = false;  // BRACKWIN_WAF off: never made
  std::unordered_map<std::string, std::shared_ptr<const Brackwin_WAF>> objects;
};
WafObjectMap& wafObjectMap() {
  static WafObjectMap m;
  return m;
}

// When the line about a lookup without an instance was last written, and
// the lookups since.
struct MissingInstanceLine {
  // The minimum value marks that no line was written yet.
  std::atomic<int64_t> last{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> since{0};
};
MissingInstanceLine& missingInstanceLine() {
  static MissingInstanceLine m;
  return m;
}

bool HasGlobalObject() {
  auto& m = wafObjectMap();
  std::shared_lock g(m.mu);
  auto it = m.objects.find(std::string(kGlobalOwner));
  return it != m.objects.end() && it->second && it->second->brackwinWAF;
}

// The last dot counts and stays in the result: "a.conf.bak" gives ".bak", so such a file is not
// taken for a rule file.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// Names in a directory, sorted; an error text when it cannot be listed.
std::vector<std::string> ListDir(const std::string& dir, std::string& err) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    err = "cannot open " + dir + ": " + ec.message();
    return names;
  }
  for (const auto& e : it) names.push_back(e.path().filename().string());
  // Directory order is unspecified, and rule files are order-dependent: sorting puts REQUEST-901
  // before REQUEST-942, and both before RESPONSE-999.
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Finds the first file whose addition breaks the build: one trial
// instance per prefix of the configuration's entries, each under its own
// owner number, stopping at the first that fails (createBrackwin_WAF logs
// it with the file's path). Run only when the complete build failed, so a
// good load builds once.
void LocateBrokenFile(const brackwin::WAFConfigPtr& config) {
  auto trial = brackwin::NewWAFConfig();
  if (config->debugLogger) trial = trial->WithDebugLogger(*config->debugLogger);
  // Numbers follow the entries: the two settings files take 1 and 2, so the first rule file is
  // owner 3.
  int owner = 1;
  for (const auto& e : config->rules) {
    trial = e.file.empty() ? trial->WithDirectives(e.str) : trial->WithDirectivesFromFile(e.file);
    // A trial that builds is dropped at once; the log line of the one that fails is the whole
    // result.
    if (!createBrackwin_WAF(std::to_string(owner++), trial, e.file)) return;
  }
}

void Publish(FirewallPolicyState next) {
  PolicyCell().store(std::make_shared<const FirewallPolicyState>(std::move(next)));
}

// Steps from "waf" to the key to its array, and a miss on the way gives the empty result, which
// RuleIdOnList takes as no rule listed. Numbers and broken expressions are dropped one by one.
ModsecMatchingRulesConfigType RulesConfigInit(const SystemPolicyObject& global, std::string_view who,
                                              std::string_view key, std::string_view what) {
  const json::value* waf_value = global.AppConfig.if_contains("waf");
  if (!waf_value) {
    LError(nullptr, who, " waf config not found, returning");
    return {};
  }
  LError(nullptr, who, " waf config:", PolicyValueText(*waf_value));
  const json::object* waf = waf_value->if_object();
  const json::value* list_value = waf ? waf->if_contains(key) : nullptr;
  if (!list_value) {
    LError(nullptr, who, " waf ", key, " not found, returning:", PolicyValueText(*waf_value));
    return {};
  }
  const json::array* list = list_value->if_array();
  if (!list) {
    LError(nullptr, who, " waf ", key, " is not a list, ignoring:", PolicyValueText(*list_value));
    return {};
  }
  LError(nullptr, who, " waf ", key, ":", PolicyValueText(*list_value));
  std::string joined;
  for (const auto& v : *list) {
    const json::string* s = v.if_string();
    if (!s) {
      LError(nullptr, who, " skipping a ", what, " rule that is not a text: ", PolicyValueText(v));
      continue;
    }
    LError(nullptr, who, " ", what, " rule:", std::string_view(*s));
    // Each entry is checked alone, so one bad entry drops only itself.
    RE2 piece(std::string_view(*s), RE2::Quiet);
    if (!piece.ok()) {
      LError(nullptr, who, " skipping a ", what, " rule that does not compile: ", std::string_view(*s), " error: ",
             piece.error());
      continue;
    }
    // "^9203$" and "^942" become "^9203$|^942", which finds rule 942100 through its second branch.
    if (!joined.empty()) joined += '|';
    joined += std::string_view(*s);
  }
  ModsecMatchingRulesConfigType out;
  if (joined.empty()) return out;
  // Entries that compile alone can still fail together, for example when two define a group of the
  // same name.
  auto re = std::make_shared<const RE2>(joined, RE2::Quiet);
  if (!re->ok()) {
    LError(nullptr, who, " the joined ", what, " rules do not compile: ", joined, " error: ", re->error());
    return out;
  }
  out.Regex = std::move(re);
  out.RegexString = std::move(joined);
  return out;
}

}  // namespace

json::object ModsecPolicyToJson(const ModsecPolicyType& p) {
  json::object o;
  o["WAFDirFull"] = p.WAFDirFull;
  o["Actions"] = static_cast<int64_t>(p.Actions);
  o["Enabled"] = p.Enabled;
  o["RulesVersion"] = p.RulesVersion;
  o["PolicyVersion"] = p.PolicyVersion;
  o["UpdateCount"] = p.UpdateCount;
  o["HideFields"] = p.HideFields;
  o["MaxBodyLen"] = p.MaxBodyLen;
  return o;
}

json::object MatchingRulesConfigToJson(const ModsecMatchingRulesConfigType& c) {
  json::object o;
  if (!c.RegexString.empty()) o["RegexString"] = c.RegexString;
  return o;
}

bool RuleIdOnList(const ModsecMatchingRulesConfigType& list, uint64_t ruleId) {
  if (list.RegexString.empty() || !list.Regex) return false;
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room and its error
  // code is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ruleId);
  (void)ec;
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  // The leftmost match must not be empty.
  re2::StringPiece m;
  // "0340" is found at offset 2 of "920340" and counts. "x*" matches at offset 0 with no
  // characters, so the test below turns it down.
  if (!list.Regex->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    return false;
  }
  return !m.empty();
}

json::object WAFPerAppPolicyObjToJson(const WAFPerAppPolicyObjType& obj) {
  json::object o;
  if (obj.ModsecWhitelist) {
    std::shared_lock g(obj.ModsecWhitelist->Lock);
    json::object wl;
    wl["WL"] = WhitelistConfigToJson(obj.ModsecWhitelist->WL);
    o["ModsecWhitelist"] = std::move(wl);
  } else {
    o["ModsecWhitelist"] = nullptr;
  }
  o["Enabled"] = obj.Enabled;
  return o;
}

std::shared_ptr<const FirewallPolicyState> FirewallPolicy() { return PolicyCell().load(); }

const FirewallOptions& FirewallSettings() { return Options(); }

bool initIntegratedWafWrapper(const FirewallOptions& options) {
  LInfo(nullptr, "Integrated Waf: modsec init");
  Options() = options;
  WAFStats.MaxInstances.store(options.maxThreads, std::memory_order_relaxed);
  ModsecContextMapInit();
  if (options.brackwinWaf) {
    auto& m = wafObjectMap();
    std::unique_lock g(m.mu);
    // An empty map makes the next enabled update build an instance even when the versions are
    // unchanged.
    m.objects.clear();
    m.created = true;
  }
  return true;
}

// Whole texts are compared, line end included, so any difference counts, a lower version too.
bool ModsecShouldLoadRules(std::string_view newVersion, std::string_view oldVersion) {
  if (newVersion == oldVersion) {
    LInfo(nullptr, "Modsec update not needed");
    return false;
  }
  LError(nullptr, "modsec rules version update ", oldVersion, "-->", newVersion);
  return true;
}

// Fills the settings from the policy, then loads the rules if version.txt changed, the policy's
// version changed or no instance exists. The directory texts are joined without a separator, so
// each must end in a slash: "/policies/active/" and "waf/" give "/policies/active/waf/".
void ModsecLoadRules(const SystemPolicyObject& global, ModsecPolicyType& p) {
  // Only the exact text "no" disables, so "No" leaves the firewall on. The instance in the map is
  // not removed here.
  if (auto v = global.GetVal("global.waf.enabled"); v && *v == "no") {
    LInfo(nullptr, "ModSec disabled by policy");
    p.Enabled = false;
    // Once enabled again, a version.txt of, say, 1.0 differs from this and brings a fresh load.
    p.RulesVersion = "0.0.0";
    return;
  }
  p.Enabled = true;
  if (auto v = global.GetVal("global.waf.hide-field-values"); v && *v == "no") {
    p.HideFields = 0;
    LInfo(nullptr, "ModSec don't hide field values from audit log configured");
  } else {
    p.HideFields = 1;
    LInfo(nullptr, "ModSec hiding field values from audit log");
  }
  p.Actions = GetPolicyActionStringToAction(global.GetVal("global.waf.action"));

  std::string dir;
  if (auto v = global.GetVal("global.localpolicydir")) {
    dir = *v;
  } else {
    LError(nullptr, "Local policy dir not present in policy, assuming default");
    dir = "/policies/active/";
  }
  if (auto v = global.GetVal("global.waf.waffilesdir")) {
    dir += *v;
  } else {
    LError(nullptr, "WAF policy dir not present in policy, assuming default");
    dir += "waf/";
  }
  p.WAFDirFull = dir;

  std::string content, err;
  if (!settings::ReadWholeFile(p.WAFDirFull + "version.txt", content, err)) {
    LError(nullptr, "Version file access error:", err);
    // An unreadable version counts as an empty text. It differs from a loaded "1.0" and starts a
    // load; if that works, the next unreadable one is equal and starts none.
    content.clear();
  }

  // Taken before the load, which would make it true and blur a creation with a reload in the log.
  const bool existed = HasGlobalObject();
  const auto policy_version = global.GetVal("global.waf.version");
  bool reload = false;
  if (existed && policy_version && *policy_version != p.PolicyVersion) {
    LError(nullptr, "ModsecLoadRules: Policy version changed, need to reload WAF object. Old: ", p.PolicyVersion,
           " New: ", *policy_version);
    reload = true;
  }
  // The version test runs first so that its line is always written.
  const bool changed = ModsecShouldLoadRules(content, p.RulesVersion);
  if (changed || !existed || reload) {
    // Set before the load and overwritten with "0.0.0" if it fails, so the next update sees a
    // difference and tries again.
    p.RulesVersion = content;
    if (policy_version) p.PolicyVersion = std::string(*policy_version);
    if (!Options().brackwinWaf) {
      // Nothing is built without the engine, so nothing is counted.
    } else if (ModSecLoadCoreRulesWrapper(p.WAFDirFull, std::string(kGlobalOwner)) != 0) {
      p.RulesVersion = "0.0.0";
      LError(nullptr, "ModsecLoadRules: Failed to load Rules");
    } else {
      ++p.UpdateCount;
      if (existed) {
        LError(nullptr, "ModsecLoadRules: Loaded Rules");
      } else {
        LError(nullptr, "ModsecLoadRules: Created WAF object (was missing)");
      }
    }
  }
  // Sent on each enabled update: a new instance has not been told yet, and the policy can change
  // the flag without a reload.
  ModSecUpdateConfigWrapper(p.HideFields);
}

ModsecMatchingRulesConfigType ModsecBlockingRulesConfigInit(const SystemPolicyObject& global) {
  return RulesConfigInit(global, "ModsecBlockingRulesConfigInit", "blocking-rules", "blocking");
}

ModsecMatchingRulesConfigType ModsecLoggingRulesConfigInit(const SystemPolicyObject& global) {
  return RulesConfigInit(global, "ModsecLoggingRulesConfigInit", "logging-rules", "logging");
}

// The work is done on a copy, so readers never see new settings with old lists. The engine is
// swapped inside ModsecLoadRules, before the copy is published, so for a moment a record can meet
// the new instance with the old snapshot.
bool wafGlobalPolicyUpdate(const SystemPolicyObject& global) {
  FirewallPolicyState state = *FirewallPolicy();
  ModsecLoadRules(global, state.modsecPolicy);
  state.blockingRulesConfig = ModsecBlockingRulesConfigInit(global);
  state.loggingRulesConfig = ModsecLoggingRulesConfigInit(global);
  Publish(std::move(state));
  return true;
}

WafAppPolicyResult wafAppPolicyUpdate(const SystemPolicyObject& app) {
  const json::value* waf_value = app.AppConfig.if_contains("waf");
  LError(nullptr, "policy.AppConfig[waf]:", waf_value ? PolicyValueText(*waf_value) : std::string("<nil>"));
  auto obj = std::make_shared<WAFPerAppPolicyObjType>();
  const json::object* waf = waf_value ? waf_value->if_object() : nullptr;
  if (!waf) {
    // Even a refused policy carries an empty allow list, which keeps the pointer non-null.
    obj->ModsecWhitelist = std::make_shared<const ModsecWhitelist>();
    return {false, std::move(obj)};
  }
  const json::value* enabled = waf->if_contains("enabled");
  // Just the text "yes" enables; "Yes", true or a missing member leave it off, though the result
  // is still ok.
  obj->Enabled = enabled && enabled->is_string() && enabled->get_string() == "yes";
  obj->ModsecWhitelist = ModsecWhitelistConfigInit(app, Options().allowList);
  return {true, std::move(obj)};
}

std::shared_ptr<const Brackwin_WAF> GetApplicationWAFObject(std::string_view appName) {
  auto& m = wafObjectMap();
  {
    std::shared_lock g(m.mu);
    auto it = m.objects.find(std::string(kGlobalOwner));
    if (it != m.objects.end() && it->second) return it->second;
  }
  // Without an instance every record asks: one line a minute says so, with
  // how many asked since the line before, instead of a line per record.
  auto& [last_line, since] = missingInstanceLine();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_line.load(std::memory_order_relaxed);
  // The minimum is tested first because subtracting it from now would overflow. Of several tasks
  // that find the line due, one wins the exchange and writes; the others are counted. After 1000
  // lookups at once, one line is out and 999 are waiting for the next.
  if ((last == std::numeric_limits<int64_t>::min() || now - last >= kMissingInstanceLineSeconds) &&
      last_line.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const uint64_t more = since.exchange(0, std::memory_order_relaxed);
    if (more == 0) {
      LError(nullptr, "GetApplicationWAFObject: failed for appName: ", appName);
    } else {
      LError(nullptr, "GetApplicationWAFObject: failed for appName: ", appName, " (and ", more,
             " lookups without an instance since the last line)");
    }
  } else {
    since.fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// File names come from P and contents from D. Files are added here; a rule that does not parse
// shows up later, when createBrackwin_WAF builds the engine.
brackwin::WAFConfigPtr brackwin_LoadCoreRules(const std::string& dir) {
  const std::string& D = Options().brackwinWafDir.empty() ? dir : Options().brackwinWafDir;
  const std::string& P = dir;
  auto cfg = brackwin::NewWAFConfig()->WithDebugLogger(brackwin::debuglog::Logger::Default().WithLevel(
      brackwin::debuglog::LevelNoLog));
  auto add = [&](const std::string& path) {
    cfg = cfg->WithDirectivesFromFile(path);
    LError(nullptr, "Brackwin_ModSecLoadCoreRules: Modsec updated from: ", path);
  };
  add(D + "modsecurity.conf");
  add(D + "crs-setup.conf");

  std::string err;
  const std::string rules_dir = P + "rules";
  std::vector<std::string> names = ListDir(rules_dir, err);
  if (!err.empty()) {
    LError(nullptr, "Brackwin_ModSecLoadCoreRules: failed to get files list from: ", rules_dir, " error: ", err);
    // Null makes the load fail, so the instance in the map stays.
    return nullptr;
  }
  // Without a rule directory in D not one named file can be found: one
  // line says so and where it looked, in place of one per name.
  std::string d_err;
  const std::string d_rules = D + "rules/";
  std::vector<std::string> d_names = ListDir(d_rules, d_err);
  if (!d_err.empty()) {
    std::string where = d_rules;
    std::error_code ec;
    // The link itself is examined, not its target, so one that points nowhere is still named.
    if (fs::is_symlink(fs::path(D) / "rules", ec)) {
      where += " (a link to " + fs::read_symlink(fs::path(D) / "rules", ec).string() + ")";
    }
    LError(nullptr, "Brackwin_ModSecLoadCoreRules: the firewall has no rules: failed to get files list from: ", where,
           " error: ", d_err);
    // Unlike a missing directory in P this is no failure: an instance is built from the two
    // settings files.
    return cfg;
  }
  // With D and P the same directory its exclusion file is read once: the
  // second copy would define every rule id again and fail the load.
  const bool same_dir = fs::path(D).lexically_normal() == fs::path(P).lexically_normal();
  for (const auto& name : names) {
    if (Extension(name) != ".conf") continue;
    const std::string path = (fs::path(D + "rules/") / name).lexically_normal().string();
    if (!FileExists(path)) {
      LError(nullptr, "Brackwin_ModSecLoadCoreRules: Could not locate the file: ", path);
      continue;
    }
    add(path);
    // The policy tree's copy follows right behind D's, so its exclusions come after the REQUEST
    // files sorted ahead of it.
    if (name == kExclusionAfterCrs && !same_dir) add(P + "rules/" + name);
  }

  // The other direction is just reported: a file in D that P does not name is not loaded.
  for (const auto& name : d_names) {
    if (Extension(name) != ".conf") continue;
    const std::string path = P + "rules/" + name;
    if (!FileExists(path)) LError(nullptr, "Brackwin_ModSecLoadCoreRules: file from waf4 not uploaded: ", path);
  }
  return cfg;
}

std::shared_ptr<Brackwin_WAF> createBrackwin_WAF(const std::string& owner, const brackwin::WAFConfigPtr& config,
                                                 std::string_view file) {
  std::string err;
  auto waf = brackwin::NewWAF(config, &err);
  if (!waf) {
    if (file.empty()) LError(nullptr, "CreateBrackwin_WAF: Failed to create WAF object owner:", owner, " err:", err);
    else LError(nullptr, "CreateBrackwin_WAF: Failed to create WAF object owner:", owner, " err:", err, " file:", file);
    return nullptr;
  }
  auto out = std::make_shared<Brackwin_WAF>();
  out->owner = owner;
  out->brackwinWAF = std::move(waf);
  return out;
}

// Builds outside the lock, so lookups go on with the current instance while the rules are parsed,
// then swaps under it. With the engine off it reports success without building.
int ModSecLoadCoreRulesWrapper(const std::string& dir, const std::string& owner) {
  if (!Options().brackwinWaf) return 0;
  auto cfg = brackwin_LoadCoreRules(dir);
  if (!cfg) {
    LError(nullptr, "Brackwin_ModSecLoadCoreRules: Failed to create waf_config for:", owner);
    return -1;
  }
  auto holder = createBrackwin_WAF(owner, cfg);
  if (!holder) {
    LocateBrokenFile(cfg);
    return -1;
  }
  std::shared_ptr<const Brackwin_WAF> old;
  {
    auto& m = wafObjectMap();
    std::unique_lock g(m.mu);
    auto& slot = m.objects[owner];
    old = std::move(slot);
    slot = std::move(holder);
  }
  // The replaced instance is released here, outside the lock; records that
  // still hold it finish on it.
  return 0;
}

void ModSecUpdateConfigWrapper(int hide) {
  if (!Options().brackwinWaf) {
    LError(nullptr, "ModSecUpdateConfigWrapper: not implemented for non-brackwin waf!!");
    return;
  }
  auto& m = wafObjectMap();
  std::shared_lock g(m.mu);
  auto it = m.objects.find(std::string(kGlobalOwner));
  if (it == m.objects.end() || !it->second || !it->second->brackwinWAF) return;
  // std::any keeps the exact type, so the number is made a bool before it is wrapped.
  it->second->brackwinWAF->WafUpdateRuleFlags("hideflag", std::any(hide != 0));
}

void ResetFirewallForTest(const FirewallOptions& options) {
  Publish({});
  {
    auto& m = wafObjectMap();
    std::unique_lock g(m.mu);
    m.objects.clear();
    m.created = false;
  }
  missingInstanceLine().last.store(std::numeric_limits<int64_t>::min());
  missingInstanceLine().since.store(0);
  initIntegratedWafWrapper(options);
}

}  // namespace dorrik::waf
