/*
 * Decides whether a record is skipped by matching its URI and header values against regular
 * expressions from the global policy, and keeps the latest skip of each kind for debugging. A
 * policy update builds its rules in a local staging instance and moves them into the live one
 * under the exclusive lock, while record threads match under the shared lock. The ingress check
 * tries configured methods and User-Agent text before the URL and header rules; the egress check
 * uses URL rules only. A rule match stores a trimmed copy of the record in the slot of the
 * thread's shard, and the debug dump later picks the newest slot.
 */
#include "pipeline/filters/bypass_filter.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/config/key_hash.h"
#include "core/config/regex.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "core/sync/thread_shard.h"
#include "record/normalize/canonical.h"
#include "record/normalized_msg_info.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace json = boost::json;

namespace {

// The rule id key of both URL instances.
constexpr std::string_view kURLRuleIdKey = "global.ingress_filter.uribypass.policyruleid";

// The last skip of one kind. Each thread shard keeps its own last entry
// (immutable, swapped whole under the shard's mutex) with a steady-clock
// stamp, and a reader takes the latest of them: record threads that skip
// at once never write one lock or free each other's record copies.
template <class Entry>
class LastSkip {
 public:
  void Put(std::shared_ptr<const Entry> e) {
    // The index is not checked, so ThreadShard() has to stay below kThreadShards.
    Slot& s = slots_[ThreadShard()];
    // A steady clock keeps the order of skips right when the system time is changed. The
    // wall-clock time shown to users is in the entry itself.
    const auto stamp = std::chrono::steady_clock::now();
    {
      std::lock_guard g(s.mu);
      s.entry.swap(e);
      s.stamp = stamp;
    }
    // `e` (the shard's previous entry, made on this thread as a rule) is
    // released here, outside the mutex.
  }
  // Locks one shard at a time, so this is not a snapshot of all of them: a skip stored in a shard
  // already passed is seen on the next call. Returns null when no shard has an entry.
  std::shared_ptr<const Entry> Latest() const {
    std::shared_ptr<const Entry> best;
    std::chrono::steady_clock::time_point best_stamp{};
    for (const Slot& s : slots_) {
      std::lock_guard g(s.mu);
      if (s.entry && (!best || s.stamp > best_stamp)) {
        best = s.entry;
        best_stamp = s.stamp;
      }
    }
    return best;
  }
  void Clear() {
    for (Slot& s : slots_) {
      // Declared before the guard, so it is destroyed after it: the old entry is freed once the
      // mutex is released. The stamp may stay as it is, because Latest ignores a slot without an
      // entry.
      std::shared_ptr<const Entry> old;
      std::lock_guard g(s.mu);
      old.swap(s.entry);
    }
  }

 private:
  // The alignment keeps two shards' mutexes from sharing a 64-byte cache line, so threads on
  // different shards do not slow each other down. The mutex is mutable because the const Latest
  // has to lock it.
  struct alignas(64) Slot {
    mutable std::mutex mu;
    std::shared_ptr<const Entry> entry;
    std::chrono::steady_clock::time_point stamp{};
  };
  std::array<Slot, kThreadShards> slots_;
};

// Built on first use, which C++ makes safe when several threads arrive at once.
LastSkip<URLFilterSkipDebugEntry>& URLSkips() {
  static LastSkip<URLFilterSkipDebugEntry> s;
  return s;
}
LastSkip<HeaderFilterSkipDebugEntry>& HeaderSkips() {
  static LastSkip<HeaderFilterSkipDebugEntry> s;
  return s;
}

// The copy kept with a skip: what its trace form (TraceDumpJSON) shows,
// and nothing else. The session cache is shared with later records and
// changes under its own owner, so the copy does not hold it; of a token
// the trace form shows only the lengths of its parsed claims and its
// snippets, so the raw token, its names, hash and signature stay behind,
// and the copy owns its tokens instead of sharing the record's.
std::shared_ptr<const NormalizedMsgInfo> SkipCopy(const NormalizedMsgInfo& rec) {
  // The fields are copied one by one, so a field newly added to the trace form must be added here
  // too; otherwise the dump shows its default value.
  auto copy = std::make_shared<NormalizedMsgInfo>();
  NormalizedMsgInfo& c = *copy;
  c.ValidHTTPReq = rec.ValidHTTPReq;
  c.ValidHTTPResp = rec.ValidHTTPResp;
  c.ModuleSuggestions = rec.ModuleSuggestions;
  c.Id = rec.Id;
  c.UserId = rec.UserId;
  c.UserRole = rec.UserRole;
  c.APIPath = rec.APIPath;
  c.APIString = rec.APIString;
  c.L7Protocol = rec.L7Protocol;
  c.SessionStats = rec.SessionStats;
  c.Msg_header = rec.Msg_header;
  c.Src_info = rec.Src_info;
  c.DownstreamL3L4 = rec.DownstreamL3L4;
  c.UpstreamL3L4 = rec.UpstreamL3L4;
  c.HTTPReq = rec.HTTPReq;
  c.HTTPResp = rec.HTTPResp;
  c.WAFMatchedRules = rec.WAFMatchedRules;
  c.AlertInfo = rec.AlertInfo;
  c.API = rec.API;
  c.TervolanAction = rec.TervolanAction;
  c.PII = rec.PII;
  c.PathParams = rec.PathParams;
  c.QueryParams = rec.QueryParams;
  for (const auto& [name, token] : rec.TokenData) {
    // Creates the map entry before the null test, so a token that is null in the record still
    // appears under its name in the copy, also as null.
    std::shared_ptr<TokenDataType>& t = c.TokenData[name];
    if (!token) continue;
    t = std::make_shared<TokenDataType>();
    t->TokenParsed = token->TokenParsed;
    t->JWTEncodedSnippets = token->JWTEncodedSnippets;
  }
  c.MetaDataRedactionList = rec.MetaDataRedactionList;
  c.SessionKey = rec.SessionKey;
  c.ParentSessionKey = rec.ParentSessionKey;
  c.AuthSessionKey = rec.AuthSessionKey;
  c.IdentifiedApp = rec.IdentifiedApp;
  c.AppAction = rec.AppAction;
  c.APIID = rec.APIID;
  c.SendCompleteMsg = rec.SendCompleteMsg;
  c.ModuleRunList = rec.ModuleRunList;
  c.AlertDebounceCollection = rec.AlertDebounceCollection;
  c.MergeOrder = rec.MergeOrder;
  c.SensorType = rec.SensorType;
  c.SensorCap = rec.SensorCap;
  c.IsMCPApp = rec.IsMCPApp;
  return copy;
}

// Returns null when the expression does not compile and leaves the reason in `error`. Callers must
// test the result before they store a rule.
std::shared_ptr<const PerThreadRegex> Compile(std::string_view expr, std::string* error) {
  return PerThreadRegex::Compile(expr, QuietRegexOptions(), error);
}

// The version depends on the order of the rules as well as their text: "a" then "b" hashes "ab",
// the other way round "ba". With `with_keys`, a rule with key "X" and expression "a" adds "Xa". An
// empty list gives an empty version, not the hash of an empty text.
std::string Md5OfRules(const std::vector<FilterRule>& rules, bool with_keys) {
  if (rules.empty()) return {};
  std::string text;
  for (const auto& r : rules) {
    if (with_keys) text += r.Key;
    text += r.Expr;
  }
  return SessionKeyHashMd5(text);
}

// Joins `pattern` onto the one rule of `rules` ("old|pattern"), or makes
// it the first rule. False, with the reason, when the result does not
// compile; `rules` is then left as it was.
bool JoinPattern(std::vector<FilterRule>& rules, std::string_view pattern, std::string* error) {
  // With "a" held and "b" added, "a|b" is compiled as a whole before `rules` is touched. One bad
  // pattern therefore costs only itself and the earlier ones stay in force.
  std::string expr = rules.empty() ? std::string(pattern) : rules.front().Expr + "|" + std::string(pattern);
  auto re = Compile(expr, error);
  if (!re) return false;
  if (rules.empty()) rules.emplace_back();
  rules.front().Expr = std::move(expr);
  rules.front().regexObj = std::move(re);
  return true;
}

// URL rules carry no key, so they show only "Expr". The compiled form is not part of the output.
json::array RulesJson(const std::vector<FilterRule>& rules) {
  json::array a;
  for (const auto& r : rules) {
    json::object o;
    if (!r.Key.empty()) o["Key"] = r.Key;
    if (!r.Expr.empty()) o["Expr"] = r.Expr;
    a.push_back(std::move(o));
  }
  return a;
}

// JSON indented by one tab per level, as the debug dump shows it.
void AppendIndented(std::string& out, const json::value& v, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d), '\t');
  };
  // Recurses with the depth raised by one, and the closing bracket goes back to the depth of the
  // opening one. For {"a":[1]} the 1 stands after two tabs, the "]" after one and the last "}"
  // after none. Empty objects and arrays stay on one line.
  if (v.is_object()) {
    const auto& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendJsonString(out, kv.key());
      out += ": ";
      AppendIndented(out, kv.value(), depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : a) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendIndented(out, e, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else if (v.is_string()) {
    AppendJsonString(out, v.get_string());
  } else {
    // Numbers, booleans and null have no inner layout, so the library's compact form is used as it
    // is.
    out += json::serialize(v);
  }
}

void AddBodyLengths(FilterStatsType& stats, const NormalizedMsgInfo& rec) {
  // The test for a positive length has to come before the cast: a length of -1 turned into
  // uint64_t would add 18446744073709551615 to the counter.
  if (rec.HTTPReq.BodyLength > 0) Add(stats.BytesSkipped, static_cast<uint64_t>(rec.HTTPReq.BodyLength));
  if (rec.HTTPResp.BodyLength > 0) Add(stats.BytesSkipped, static_cast<uint64_t>(rec.HTTPResp.BodyLength));
}

// Whether the method, upper-cased, is one of `set`; short methods are
// folded on the stack.
bool MethodListed(const globalConfig::TextSet& set, std::string_view method) {
  char buf[32];
  std::string heap;
  char* out = buf;
  // A method of exactly 32 characters still fits on the stack; from 33 on the string is used.
  // `heap` is declared outside the block because `out` points into it until the look-up.
  if (method.size() > sizeof buf) {
    heap.resize(method.size());
    out = heap.data();
  }
  for (size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    // Folds ASCII letters only and leaves other bytes alone. Only the method is folded, so the
    // entries of `set` must already be in upper case to be found.
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return set.find(std::string_view(out, method.size())) != set.end();
}

}  // namespace

void FilterInstance::URLFilterAppendSingle(std::string_view pattern, uint64_t max_sensor_size) {
  std::string err;
  // The full list and the sensor list are joined separately, so a pattern left out of the sensor
  // list can still filter here.
  if (!JoinPattern(Rule, pattern, &err)) {
    Inc(IngressFilterStats.CompileFailed);
    LError(nullptr, "Filter exp: ", pattern, " , Couldnt compile regex expression: ", " err:", err);
  }
  // The bound counts the held expression plus the new pattern. With a limit of 10 and "abcd" held,
  // "efghi" (4 + 5 = 9) is joined and "efghij" (4 + 6 = 10) is left out. Only this pattern is
  // passed over; a shorter one that comes later may still fit.
  if (!SensorRules.empty() && SensorRules.front().Expr.size() + pattern.size() >= max_sensor_size) return;
  if (!JoinPattern(SensorRules, pattern, &err)) {
    Inc(IngressFilterStats.CompileFailed);
    LError(nullptr, "Sensor Filter exp: ", pattern, " , Couldnt compile regex expression: ", " err:", err);
  }
}

void FilterInstance::HeaderFilterAppend(FilterRule rule, uint64_t max_sensor_rules) {
  // The copy for the sensors has to be made before the move on the next line, which empties
  // `rule`. The sensors get the first `max_sensor_rules` rules and the full list gets them all.
  if (SensorRules.size() < max_sensor_rules) SensorRules.push_back(rule);
  Rule.push_back(std::move(rule));
}

// Call it after the last append, since the versions are not kept up to date by the append methods.
void FilterInstance::URLFilterUpdatePolicyVersion() {
  Version = Md5OfRules(Rule, false);
  SensorRulesVersion = Md5OfRules(SensorRules, false);
}

void FilterInstance::HeaderFilterUpdatePolicyVersion() {
  // The header name is hashed too: the same expression on another header is a different rule and
  // needs a new version.
  Version = Md5OfRules(Rule, true);
  SensorRulesVersion = Md5OfRules(SensorRules, true);
}

json::object FilterInstanceToJson(const FilterInstance& f) {
  json::object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("FilterName", f.FilterName);
  text("SubModule", f.SubModule);
  text("PolicyString", f.PolicyString);
  // The texts above are not written by the policy updates, so they are read without the lock. The
  // fields below are replaced by an update and must be read under it. A thread that holds this
  // lock exclusively must not call this function.
  std::shared_lock g(f.Lock);
  text("PolicyRuleId", f.PolicyRuleId);
  if (!f.Rule.empty()) o["Rule"] = RulesJson(f.Rule);
  text("Version", f.Version);
  if (!f.SensorRules.empty()) o["SensorRules"] = RulesJson(f.SensorRules);
  text("SensorRulesVersion", f.SensorRulesVersion);
  return o;
}

void FilterInstance::FilterDebugDump() const {
  LInfo(nullptr, FilterName, " Dump\n");
  LInfo(nullptr, "----------------------");
  std::string text;
  // FilterInstanceToJson takes the lock itself and returns copies, so the layout and logging run
  // without holding up an update.
  AppendIndented(text, FilterInstanceToJson(*this), 0);
  LError(nullptr, text);
}

FilterInstance& ingressURLFilter() {
  // The text ending in "regex-" is a prefix: the update appends 1, 2 and so on to it to find the
  // single patterns.
  static FilterInstance f("ingress_filter", "urlbypass", "global.ingress_filter.uribypass.regex-",
                          URLFilterDataHandler, URLFilterPolicyUpdateWrapper);
  return f;
}

FilterInstance& ingressHeaderFilter() {
  // The header update finds its rules by walking the "ingress_filter" and "headerbypass" objects
  // of the policy, not by numbered keys as the URL filters do.
  static FilterInstance f("ingress_filter", "headerbypass", "global.ingress_filter.headerbypass",
                          HeaderFilterDataHandler, HeaderFilterPolicyUpdateWrapper);
  return f;
}

FilterInstance& egressURLFilter() {
  // Shares its handler and update functions with the ingress URL filter. The instance passed to
  // them keeps the rules and the lock apart.
  static FilterInstance f("egress_filter", "urlbypass", "global.egress_filter.uribypass.regex-",
                          URLFilterDataHandler, URLFilterPolicyUpdateWrapper);
  return f;
}

// The policy update joins all URL patterns into one rule without a key, so a skip reports the
// whole joined expression and an empty MatchedRule, not the single pattern that matched.
ModuleReturn URLFilterDataHandler(const FilterInstance& f, const NormalizedMsgInfo& rec) {
  std::shared_lock g(f.Lock);
  for (const FilterRule& rule : f.Rule) {
    // The match is not anchored: "/health" also matches "/v1/health/x" unless the pattern has its
    // own ^ or $. A rule without a compiled expression never matches.
    if (!rule.regexObj || !re2::RE2::PartialMatch(rec.HTTPReq.Uri, rule.regexObj->ForThisThread())) continue;
    auto entry = std::make_shared<URLFilterSkipDebugEntry>();
    entry->Timestamp = std::chrono::system_clock::now();
    entry->FilterName = f.FilterName;
    entry->MatchedRule = rule.Key;
    entry->MatchedExpr = rule.Expr;
    g.unlock();  // `rule` is not read again; the copy is made unlocked
    entry->Message = SkipCopy(rec);
    URLSkips().Put(std::move(entry));
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  // Log stands for "no rule matched" here; the callers compare the result with Skip only.
  return ModuleReturn{std::nullopt, ModuleAction::Log};
}

ModuleReturn HeaderFilterDataHandler(const FilterInstance& f, const NormalizedMsgInfo& rec) {
  // Without a valid request there are no request headers worth matching, so the record goes on.
  if (!rec.ValidHTTPReq) return ModuleReturn{std::nullopt, ModuleAction::Log};
  std::shared_lock g(f.Lock);
  for (const FilterRule& rule : f.Rule) {
    // An exact look-up is enough because the update has put the rule's key through
    // CanonicalHeaderName. If a header has several values, only the first is matched.
    auto it = rec.HTTPReq.CannonicalHeaders.find(rule.Key);
    if (it == rec.HTTPReq.CannonicalHeaders.end() || it->second.empty()) continue;
    const std::string& value = it->second.front();
    if (!rule.regexObj || !re2::RE2::PartialMatch(value, rule.regexObj->ForThisThread())) continue;
    auto entry = std::make_shared<HeaderFilterSkipDebugEntry>();
    entry->Timestamp = std::chrono::system_clock::now();
    entry->FilterName = f.FilterName;
    entry->MatchedRule = rule.Key;
    entry->MatchedExpr = rule.Expr;
    entry->HeaderKey = rule.Key;
    entry->HeaderValue = value;
    // All that is needed from `rule` must be copied before this, because an update may replace the
    // rules once the lock is gone. `value` belongs to the record, not to the filter.
    g.unlock();
    entry->Message = SkipCopy(rec);
    HeaderSkips().Put(std::move(entry));
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  return ModuleReturn{std::nullopt, ModuleAction::Log};
}

bool URLFilterPolicyUpdateWrapper(FilterInstance& f, const SystemPolicyObject& global) {
  // Compiling takes time, so it is done on a local instance that no other thread can see and that
  // needs no lock.
  FilterInstance staging;
  const uint64_t max_sensor = GetGlobalConfig()->MaxSensorURLBypassFilterSize;
  // A missing rule id is only logged. The patterns are still loaded, and the live PolicyRuleId
  // becomes empty.
  if (auto id = global.GetVal(kURLRuleIdKey)) {
    staging.PolicyRuleId = std::string(*id);
  } else {
    LError(nullptr, "Filter: ", f.FilterName, ": Couldnt figure out the RuleId:");
  }
  // Numbers start at 1 and the first gap ends the list: with keys 1, 2 and 4 present, the pattern
  // under 4 is not read. With no key 1 the update leaves the filter without rules, so it skips
  // nothing.
  for (uint64_t n = 1;; ++n) {
    auto v = global.GetVal(f.PolicyString + std::to_string(n));
    if (!v) break;
    staging.URLFilterAppendSingle(*v, max_sensor);
  }
  staging.URLFilterUpdatePolicyVersion();
  // All five fields change under one lock, so a reader never sees new rules with an old version or
  // rule id. Only moves are done while it is held.
  std::unique_lock g(f.Lock);
  f.PolicyRuleId = std::move(staging.PolicyRuleId);
  f.Rule = std::move(staging.Rule);
  f.SensorRules = std::move(staging.SensorRules);
  f.Version = std::move(staging.Version);
  f.SensorRulesVersion = std::move(staging.SensorRulesVersion);
  return true;
}

bool HeaderFilterPolicyUpdateWrapper(FilterInstance& f, const SystemPolicyObject& global) {
  FilterInstance staging;
  const uint64_t max_sensor = GetGlobalConfig()->MaxSensorHeaderBypassFilters;
  const json::value* filter = global.AppConfig.if_contains("ingress_filter");
  if (!filter || !filter->is_object()) {
    LError(nullptr, "Filter: ", f.FilterName, ": Couldnt figure out the ingress filter config");
    // Returning before the lock is taken leaves the live filter with its earlier rules and
    // versions.
    return false;
  }
  const json::value* bypass = filter->get_object().if_contains("headerbypass");
  if (!bypass || !bypass->is_object()) {
    LError(nullptr, "Filter: ", f.FilterName, ": Couldnt figure out the headerbypass config");
    return false;
  }
  LError(nullptr, "headerbypass config", json::serialize(*bypass));
  for (const auto& kv : bypass->get_object()) {
    const std::string_view key = kv.key();
    // This name is reserved for the rule id; every other member of the object is read as a header
    // name with its expression.
    if (key == "policyruleid") {
      if (kv.value().is_string()) staging.PolicyRuleId = std::string(kv.value().get_string());
      continue;
    }
    if (!kv.value().is_string()) {
      LError(nullptr, "Header Filter: ", key, " , value is not a text: ", json::serialize(kv.value()));
      // A value that is not a string, like an expression that does not compile, drops only its own
      // header; the others are still loaded.
      continue;
    }
    const std::string_view expr = kv.value().get_string();
    std::string err;
    auto re = Compile(expr, &err);
    if (!re) {
      LError(nullptr, "Header Filter exp: ", expr, " , Couldnt compile regex expression: ", " err:", err);
      continue;
    }
    // A member "x-test" with the text "^a" becomes a rule with the canonical header name as its
    // key and "^a" as its expression. The texts are copied since the views point into the policy
    // object.
    staging.HeaderFilterAppend(FilterRule{CanonicalHeaderName(key), std::string(expr), std::move(re)}, max_sensor);
  }
  staging.HeaderFilterUpdatePolicyVersion();
  std::unique_lock g(f.Lock);
  f.PolicyRuleId = std::move(staging.PolicyRuleId);
  f.Rule = std::move(staging.Rule);
  f.SensorRules = std::move(staging.SensorRules);
  f.Version = std::move(staging.Version);
  f.SensorRulesVersion = std::move(staging.SensorRulesVersion);
  return true;
}

FilterSensorRules GetFilterSensorRules(const FilterInstance& f) {
  // Rules and version are copied under one lock, so the version returned always belongs to the
  // rules returned with it.
  std::shared_lock g(f.Lock);
  return FilterSensorRules{f.SensorRules, f.SensorRulesVersion};
}

// There is nothing to prepare: the instances are built on first use and get their rules from the
// first policy update.
bool initIngressFilter() { return true; }
bool initEgressFilter() { return true; }

ModuleReturn ingressFilterDataHandler(const NormalizedMsgInfo& rec) {
  return ingressFilterCheck(ingressURLFilter(), ingressHeaderFilter(), rec);
}

// The first test that applies decides, so a record is counted under one reason only. Skips by
// method or User-Agent leave no debug entry and add nothing to BytesSkipped; skips by URL or
// header do both. Both filters are passed in, so the check does not depend on the process-wide
// instances.
ModuleReturn ingressFilterCheck(const FilterInstance& url, const FilterInstance& header, const NormalizedMsgInfo& rec) {
  const globalConfig& s = GlobalConfigForThread();
  const std::string& method = rec.HTTPReq.Method;
  if (!s.SkipMethods.empty() && MethodListed(s.SkipMethods, method)) {
    Inc(IngressFilterStats.MethodSkipped);
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  // An empty setting must switch this test off, since an empty text is contained in any
  // User-Agent.
  if (!s.UASkipSubString.empty()) {
    auto it = rec.HTTPReq.CannonicalHeaders.find("User-Agent");
    if (it != rec.HTTPReq.CannonicalHeaders.end() && !it->second.empty() && !it->second.front().empty() &&
        settings::ContainsIgnoreCase(it->second.front(), s.UASkipSubString)) {
      Inc(IngressFilterStats.UASkipped);
      return ModuleReturn{std::nullopt, ModuleAction::Skip};
    }
  }
  // Gives BypassModules and not Skip. It comes after the configured methods, so if "UNKNOWN" is
  // listed in SkipMethods, the record is skipped instead.
  if (settings::EqualsIgnoreCase(method, "unknown")) {
    Inc(IngressFilterStats.MethodBypass);
    return ModuleReturn{std::nullopt, ModuleAction::BypassModules};
  }
  // The URL rules come first, so a record that matches both a URL and a header rule counts as
  // URLSkipped and its header is not looked at.
  if (URLFilterDataHandler(url, rec).action == ModuleAction::Skip) {
    Inc(IngressFilterStats.URLSkipped);
    AddBodyLengths(IngressFilterStats, rec);
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  if (HeaderFilterDataHandler(header, rec).action == ModuleAction::Skip) {
    Inc(IngressFilterStats.HeaderSkipped);
    AddBodyLengths(IngressFilterStats, rec);
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  return ModuleReturn{std::nullopt, ModuleAction::Log};
}

// Methods, User-Agent and headers play no part here, and the skips go to the egress counters.
ModuleReturn egressFilterDataHandler(const NormalizedMsgInfo& rec) {
  if (URLFilterDataHandler(egressURLFilter(), rec).action == ModuleAction::Skip) {
    Inc(EgressFilterStats.URLSkipped);
    AddBodyLengths(EgressFilterStats, rec);
    return ModuleReturn{std::nullopt, ModuleAction::Skip};
  }
  return ModuleReturn{std::nullopt, ModuleAction::Log};
}

PolicyUpdateResult ingressGlobalFilterPolicyUpdate(const SystemPolicyObject& global) {
  FilterInstance& url = ingressURLFilter();
  // The URL update always returns true, so the result reported below rests on the header update. A
  // failure there does not undo the new URL rules.
  url.PolicyUpdate(url, global);
  url.FilterDebugDump();
  FilterInstance& header = ingressHeaderFilter();
  const bool ok = header.PolicyUpdate(header, global);
  header.FilterDebugDump();
  return PolicyUpdateResult{ok, {}};
}

PolicyUpdateResult egressGlobalFilterPolicyUpdate(const SystemPolicyObject& global) {
  FilterInstance& url = egressURLFilter();
  const bool ok = url.PolicyUpdate(url, global);
  url.FilterDebugDump();
  return PolicyUpdateResult{ok, {}};
}

void RegisterBypassFilterModules() {
  ModuleSlots in;
  in.init = initIngressFilter;
  // Adapts the handler to the signature of the data slot; of the arguments only the record is
  // used.
  in.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return ingressFilterDataHandler(rec);
  };
  in.globalPolicy = ingressGlobalFilterPolicyUpdate;
  // An empty function gives the slot something to call although there is no periodic work.
  in.timer = [] {};
  in.dump = [] { ingressURLFilter().FilterDebugDump(); };
  RegisterModuleSlots(ModulesID::IngressFilter, std::move(in));

  ModuleSlots out;
  out.init = initEgressFilter;
  out.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return egressFilterDataHandler(rec);
  };
  out.globalPolicy = egressGlobalFilterPolicyUpdate;
  out.timer = [] {};
  out.dump = [] { egressURLFilter().FilterDebugDump(); };
  RegisterModuleSlots(ModulesID::EgressFilter, std::move(out));
}

namespace {

// Parses the trace text back into a value, so the record is nested as an object instead of one
// long escaped string. A missing record or a text that does not parse gives a JSON null; the error
// code overload keeps the parser from throwing.
json::value RecordJson(const std::shared_ptr<const NormalizedMsgInfo>& rec) {
  if (!rec) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(TraceDumpJSON(*rec), ec);
  if (ec) return nullptr;
  return v;
}

}  // namespace

json::object GetFilterSkipDebugEntries() {
  // The shared pointers keep both entries alive while the JSON is built, even if another thread
  // skips a record or clears the slots. No lock is held during that work.
  std::shared_ptr<const URLFilterSkipDebugEntry> url = URLSkips().Latest();
  std::shared_ptr<const HeaderFilterSkipDebugEntry> header = HeaderSkips().Latest();
  json::object out;
  // A kind with no skip so far is left out altogether, so the result is an empty object until the
  // first rule match.
  if (url && !IsZeroTime(url->Timestamp)) {
    json::object o;
    o["timestamp"] = JsonTime(url->Timestamp);
    o["filter_name"] = url->FilterName;
    o["matched_rule"] = url->MatchedRule;
    o["matched_expr"] = url->MatchedExpr;
    o["message"] = RecordJson(url->Message);
    out["url_filter_skip"] = std::move(o);
  }
  if (header && !IsZeroTime(header->Timestamp)) {
    json::object o;
    o["timestamp"] = JsonTime(header->Timestamp);
    o["filter_name"] = header->FilterName;
    o["matched_rule"] = header->MatchedRule;
    o["matched_expr"] = header->MatchedExpr;
    o["header_key"] = header->HeaderKey;
    o["header_value"] = header->HeaderValue;
    o["message"] = RecordJson(header->Message);
    out["header_filter_skip"] = std::move(o);
  }
  return out;
}

// The two kinds are cleared one after the other and shard by shard, so a record skipped at the
// same time may leave a new entry behind.
void ClearFilterSkipDebugEntries() {
  URLSkips().Clear();
  HeaderSkips().Clear();
}

}  // namespace dorrik
