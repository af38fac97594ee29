/*
 * Limits how many findings with the same key stay on a record. A policy update parses the settings
 * into a new configuration object and swaps it in whole, while record threads read it through a
 * per-thread snapshot. For each finding, throttleAlerts looks up a rule, builds a key and counts
 * the finding in a table split into separately locked shards; a finding over the rate is cut from
 * its list. The counters outlive a record and are shared by the threads. They leave the table when
 * a new configuration is applied or when the timer prunes them.
 */
#include "pipeline/throttling/alert_throttling.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "core/config/published.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using Clock = std::chrono::system_clock;

// ---- the configuration in force ----

std::shared_ptr<const AlertThrottlingConfigType> DisabledConfig() {
  // The defaults of the type mean disabled, no rules and version 0. The version check in the
  // policy update relies on that 0.
  return std::make_shared<const AlertThrottlingConfigType>();
}

// The slot is built on first use and already holds the disabled configuration, so readers get a
// valid object even before alertThrottlingInit has run.
Published<AlertThrottlingConfigType>& ConfigSlot() {
  static Published<AlertThrottlingConfigType> slot(DisabledConfig());
  return slot;
}
void Install(std::shared_ptr<const AlertThrottlingConfigType> cfg) { ConfigSlot().store(std::move(cfg)); }

// The calling thread's snapshot, valid until its next call.
const AlertThrottlingConfigType& ConfigForThread() { return *ConfigSlot().forThread(); }

// ---- the dynamic table ----

struct KeyView {
  // Borrowed form of the key: the string views point into the record or the caller's string, so it
  // must not outlive them. Lookups use it to avoid building two strings per finding.
  uint64_t ruleID;
  uint64_t apiID;
  std::string_view userID;
  std::string_view relationshipID;
};

// Owning form, stored in the table because entries outlive the record that created them.
struct Key {
  uint64_t ruleID;
  uint64_t apiID;
  std::string userID;
  std::string relationshipID;
  KeyView view() const { return {ruleID, apiID, userID, relationshipID}; }
};

struct Value {
  // Copied from the rule when the entry is created and used again at each new window. An entry
  // therefore keeps its old rate until it is removed from the table.
  uint32_t throttleRate;
  // How many more findings the current window will keep; at zero, further ones are removed.
  uint32_t currentCounter;
  int64_t lastResetMinute;  // the window's start, minutes since the epoch
};

struct KeyHash {
  using is_transparent = void;
  // Both overloads must give the same hash for equal keys, or a lookup by KeyView would miss the
  // stored Key. The Key overload therefore goes through view(). The same hash also picks the
  // shard.
  size_t operator()(const KeyView& k) const noexcept {
    size_t h = std::hash<uint64_t>{}(k.ruleID);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<uint64_t>{}(k.apiID));
    mix(std::hash<std::string_view>{}(k.userID));
    mix(std::hash<std::string_view>{}(k.relationshipID));
    return h;
  }
  size_t operator()(const Key& k) const noexcept { return (*this)(k.view()); }
};

struct KeyEq {
  using is_transparent = void;
  static bool Same(const KeyView& a, const KeyView& b) {
    return a.ruleID == b.ruleID && a.apiID == b.apiID && a.userID == b.userID && a.relationshipID == b.relationshipID;
  }
  bool operator()(const Key& a, const Key& b) const { return Same(a.view(), b.view()); }
  bool operator()(const Key& a, const KeyView& b) const { return Same(a.view(), b); }
  bool operator()(const KeyView& a, const Key& b) const { return Same(a, b.view()); }
};

constexpr size_t kShards = 64;

// The alignment starts each shard on its own 64-byte boundary, so threads locking neighbouring
// shards don't contend for one 64-byte block.
struct alignas(64) Shard {
  std::mutex mu;
  std::unordered_map<Key, Value, KeyHash, KeyEq> map;
};

std::array<Shard, kShards>& Table() {
  static std::array<Shard, kShards> t;
  return t;
}

// Rounds down to whole minutes: 59 seconds after the epoch is minute 0 and 61 seconds is minute 1.
// Windows and timeouts thus advance in steps of a minute.
int64_t MinuteOf(Clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
}

std::string KeyText(const KeyView& k) {
  return text::Print("{", k.ruleID, " ", k.apiID, " ", k.userID, " ", k.relationshipID, "}");
}

// Keeps the entries of `list` that `remove` spares, in order.
template <class T, class Fn>
void KeepSpared(std::vector<T>& list, Fn&& remove) {
  // Calls `remove` once per element, from front to back. The callers' predicate changes a counter,
  // so a second call for the same element would count it twice.
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (remove(list[i])) continue;
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
}

// ---- policy values ----

std::optional<double> Number(const boost::json::value* v) {
  // A null pointer and a value that isn't a number both give nullopt. Integers pass through
  // double, so beyond 2^53 neighbouring values can merge: 9007199254740993 becomes
  // 9007199254740992.
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case boost::json::kind::int64: return static_cast<double>(v->get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v->get_uint64());
    case boost::json::kind::double_: return v->get_double();
    default: return std::nullopt;
  }
}

// Null when the key is absent. Otherwise the pointer refers into `o` and lives no longer than it
// does.
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

bool IsYes(const boost::json::value* v) { return v && v->is_string() && v->get_string() == "yes"; }

// Fractions cut; out of range clamps (the plain conversion is undefined).
uint64_t ToUnsigned(double d) {
  // Written as a negation so that NaN also ends up here and gives 0.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// Cut to a whole number, its low 32 bits: -1 gives 4294967295.
uint32_t ToRate(double d) {
  if (!std::isfinite(d)) return 0;
  d = std::trunc(d);
  if (d >= 9223372036854775807.0 || d <= -9223372036854775808.0) return 0;
  // Goes through int64_t because converting a negative double straight to an unsigned type is
  // undefined. The last cast keeps the low 32 bits: 4294967298 gives 2.
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

}  // namespace

// The returned pointer keeps its configuration alive even if an update replaces it meanwhile.
std::shared_ptr<const AlertThrottlingConfigType> AlertThrottlingConfig() { return ConfigSlot().load(); }

bool alertThrottlingInit() {
  Install(DisabledConfig());
  return true;
}

// The result points into `cfg`, so the caller must keep that configuration alive while using it.
// With ranges 100-199 and 150-250, id 170 gives the first and 220 the second.
const AlertThrottlingConfigRecord* findThrottlingRule(const AlertThrottlingConfigType& cfg, uint64_t rule_id) {
  // Rules are sorted by their lower bound: the first that holds the id is
  // found before the lower bounds pass it. (A binary search on the lower
  // bound alone misses an id inside a wide range that holds narrower ones.)
  for (const auto& rule : cfg.alertThrottlingTable) {
    if (rule.ruleIDLower > rule_id) break;
    if (rule_id <= rule.ruleIDUpper) return &rule;
  }
  return nullptr;
}

bool throttleThisRule(const NormalizedMsgInfo& rec, uint64_t rule_id, uint64_t api_id,
                      const std::string& relationship_id, const AlertThrottlingConfigRecord& rule,
                      const AlertThrottlingConfigType& cfg, Clock::time_point now) {
  // Parts the rule doesn't use stay zero or empty, so findings that differ only in those parts
  // share one counter.
  KeyView key{rule_id, rule.throttleAPIID ? api_id : 0, {}, {}};
  if (rule.throttleUser) {
    key.userID = rec.UserId.empty() ? std::string_view(rec.DownstreamL3L4.SourceIP) : std::string_view(rec.UserId);
  }
  if (rule.throttleRelationshipID) key.relationshipID = relationship_id;
  LDebug(&rec, "alertThrottle: we will be throttling rule with key: ", KeyText(key));
  LDebug(&rec, "alertThrottle: at rate: ", rule.throttleRate);

  const int64_t minute = MinuteOf(now);
  Shard& shard = Table()[KeyHash{}(key) % kShards];
  // Held from the lookup to the decrement. Two threads with the same key would otherwise both read
  // the same remaining count and both keep their finding.
  std::lock_guard g(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) {
    // The finding that creates the entry is itself kept, hence the rate minus one. Rate 3 stores
    // 2, so two more are kept and the fourth is removed.
    shard.map.emplace(Key{key.ruleID, key.apiID, std::string(key.userID), std::string(key.relationshipID)},
                      Value{rule.throttleRate, rule.throttleRate - 1, minute});
    return false;
  }
  Value& v = it->second;
  // The window starts at the minute of the finding that opened it and isn't moved by later ones.
  // With period 1, a window opened in minute 10 is replaced by the first finding in minute 11. A
  // `now` before the start gives a negative difference and stays in the window.
  if (static_cast<double>(minute - v.lastResetMinute) >= cfg.throttlePeriod) {
    v.currentCounter = v.throttleRate - 1;
    v.lastResetMinute = minute;
    LDebug(&rec, "alertThrottle: reset counters for rule id: ", rule_id);
    return false;
  }
  if (v.currentCounter == 0) {
    LDebug(&rec, "alertThrottle: throttling this rule right now: ", rule_id);
    return true;
  }
  --v.currentCounter;
  LDebug(&rec, "alertThrottle: current counter: ", v.currentCounter);
  return false;
}

void throttleAlerts(NormalizedMsgInfo& rec) { throttleAlerts(rec, Clock::now()); }

void throttleAlerts(NormalizedMsgInfo& rec, Clock::time_point now) {
  const AlertThrottlingConfigType& cfg = ConfigForThread();
  // The disabled configuration has no rules, so this also covers an update that disables
  // throttling between the handler's check and the snapshot taken here.
  if (cfg.tableLen == 0) return;
  const uint64_t api_id = rec.APIID;
  // Firewall and API findings pass this in place of a relationship id. The key doesn't record the
  // kind of finding, so an alert and a firewall match with equal rule id and equal other parts
  // draw on the same counter.
  static const std::string kNoRelationship;

  KeepSpared(rec.AlertInfo, [&](const AlertInfoType& a) {
    const AlertThrottlingConfigRecord* rule = findThrottlingRule(cfg, a.PolicyRuleID);
    // A finding without a matching rule is kept and not counted.
    if (!rule || !throttleThisRule(rec, a.PolicyRuleID, api_id, a.RelationshipId, *rule, cfg, now)) return false;
    Inc(AlertThrottlingStats.SmartAlertThrottleCount);
    return true;
  });
  if (!rec.WAFMatchedRules.empty()) {
    const ReputationRuleIds rep = GetReputationRuleIds();
    KeepSpared(rec.WAFMatchedRules, [&](const WAFMatchedRuleType& m) {
      const AlertThrottlingConfigRecord* rule = findThrottlingRule(cfg, m.ModsecRuleID);
      if (!rule || !throttleThisRule(rec, m.ModsecRuleID, api_id, kNoRelationship, *rule, cfg, now)) return false;
      // The two reputation rules arrive as firewall matches but have their own statistic, so they
      // are told apart by id.
      if (m.ModsecRuleID == rep.ipReputation || m.ModsecRuleID == rep.geoLocation)
        Inc(AlertThrottlingStats.IPReputationAlertThrottleCount);
      else
        Inc(AlertThrottlingStats.WafAlertThrottleCount);
      return true;
    });
  }
  KeepSpared(rec.API.MatchedRules, [&](const APIMatchedRule& m) {
    const AlertThrottlingConfigRecord* rule = findThrottlingRule(cfg, m.RuleId);
    if (!rule || !throttleThisRule(rec, m.RuleId, api_id, kNoRelationship, *rule, cfg, now)) return false;
    Inc(AlertThrottlingStats.OpenAPIAlertThrottleCount);
    return true;
  });
}

ModuleReturn alertThrottlingDataHandler(NormalizedMsgInfo& rec) {
  if (!ConfigForThread().enabled) {
    LInfo(&rec, "alertThrottlingDataHandler: alert throttling disabled");
  } else if (!rec.WAFMatchedRules.empty() || !rec.AlertInfo.empty() || !rec.API.MatchedRules.empty()) {
    throttleAlerts(rec);
  } else {
    LInfo(&rec, "alertThrottlingDataHandler: nothing to throttle");
  }
  // The outcome is the same whether or not anything was removed; the effect of this handler is the
  // shortened lists.
  return ModuleReturn{std::nullopt, ModuleAction::Ignore};
}

// Returns true when the policy was applied, was already in force or led to disabling, and false
// when a rule entry is malformed. In the false case the configuration in force stays as it was.
bool alertThrottlingGlobalPolicyUpdate(const SystemPolicyObject& global) {
  const boost::json::value* at = Member(global.AppConfig, "alert_throttling");
  if (at && at->is_null()) {
    LError(nullptr, "alert_throttling NULL!!!!");
    Install(DisabledConfig());
    return true;
  }
  if (!at || !at->is_object()) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: alert_throttling config not present");
    Install(DisabledConfig());
    return true;
  }
  const boost::json::object& o = at->get_object();
  // Needs the string "yes"; a JSON true counts as not enabled.
  if (!IsYes(Member(o, "enabled"))) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: alert throttling disabled");
    Install(DisabledConfig());
    return true;
  }
  auto version = Number(Member(o, "version"));
  if (!version) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: version not available. disabling alert throttling");
    Install(DisabledConfig());
    return true;
  }
  LError(nullptr, "alertThrottlingGlobalPolicyUpdate Version: ", *version);
  // Compares with the configuration in force. Disabling puts version 0 there, so a policy disabled
  // and then sent again with its former nonzero version is applied anew.
  if (*version == AlertThrottlingConfig()->version) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: already at latest version");
    return true;
  }

  auto next = std::make_shared<AlertThrottlingConfigType>();
  next->enabled = true;
  next->version = *version;
  if (auto p = Number(Member(o, "throttle_period"))) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: throttle period in minutes is: ", *p);
    next->throttlePeriod = *p;
  } else {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: throttling period not defined. using default");
  }
  if (auto t = Number(Member(o, "table_entry_timeout"))) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: table entry timeout in minutes is: ", *t);
    next->tableEntryTimeout = *t;
  } else {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: table entry timeout not defined. using default");
  }
  // Pruning measures age from the window's start, so a timeout shorter than the period would drop
  // a counter mid-window and let its key start over. Period 1 needs a timeout of at least 5; the
  // default timeout of 60 allows periods up to 12.
  if (next->tableEntryTimeout < 5 * next->throttlePeriod) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: table entry timeout is too less. disabling alert throttling");
    Install(DisabledConfig());
    return true;
  }
  const boost::json::value* rules = Member(o, "throttling-rules");
  if (!rules || !rules->is_array()) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: no rules are present. disabling alert throttling");
    Install(DisabledConfig());
    return true;
  }
  // Returning through this leaves `next` uninstalled, so a bad entry late in the list discards the
  // good ones before it too.
  auto fail = [](const char* what) {
    LError(nullptr, "alertThrottlingGlobalPolicyUpdate: ", what);
    return false;
  };
  auto& table = next->alertThrottlingTable;
  for (const auto& entry : rules->get_array()) {
    const boost::json::value* range = entry.is_object() ? Member(entry.get_object(), "rule-range") : nullptr;
    if (!range || !range->is_object()) return fail("rule range invalid.");
    const boost::json::object& r = entry.get_object();
    auto lower = Number(Member(range->get_object(), "lower"));
    if (!lower) return fail("lower range invalid.");
    auto upper = Number(Member(range->get_object(), "upper"));
    if (!upper) return fail("upper range invalid.");
    const boost::json::value* apiid = Member(r, "apiid");
    if (!apiid || !apiid->is_string()) return fail("apiid invalid.");
    const boost::json::value* user = Member(r, "user");
    if (!user || !user->is_string()) return fail("user invalid.");
    auto rate = Number(Member(r, "rate"));
    if (!rate) return fail("rate invalid.");
    // "relationship-id" may be missing or of another type and then counts as no, whereas "apiid"
    // and "user" must be strings.
    AlertThrottlingConfigRecord rec{ToUnsigned(*lower), ToUnsigned(*upper), IsYes(apiid), IsYes(user),
                                    IsYes(Member(r, "relationship-id")), ToRate(*rate)};
    // Before the first rule whose lower bound is at least this one's.
    auto pos = table.begin();
    while (pos != table.end() && pos->ruleIDLower < rec.ruleIDLower) ++pos;
    // Of two rules with equal lower bounds, the later one in the policy ends up in front and is
    // found first: 100-199 followed by 100-150 is stored as 100-150, 100-199.
    table.insert(pos, rec);
  }
  next->tableLen = static_cast<int>(table.size());
  Install(std::move(next));
  // Entries carry the rate they were created with, so without this, keys already in the table
  // would go on under the previous rates.
  clearDynamicTable();
  return true;
}

// Shards are locked in array order, and the other functions here hold one shard lock at a time, so
// concurrent calls can't deadlock on the shard locks.
void clearDynamicTable() {
  auto& table = Table();
  // Every shard locked at once: a finding is counted wholly before or
  // wholly after the clearing.
  for (Shard& s : table) s.mu.lock();
  for (Shard& s : table) s.map.clear();
  for (auto it = table.rbegin(); it != table.rend(); ++it) it->mu.unlock();
  AlertThrottlingStats.KeysDeletedLastFlush.store(0, std::memory_order_relaxed);
  AlertThrottlingStats.KeysRetainedLastFlush.store(0, std::memory_order_relaxed);
  LDebug(nullptr, "alertThrottle: cleared the dynamic table");
}

void flushExpiredEntries() { flushExpiredEntries(Clock::now()); }

void flushExpiredEntries(Clock::time_point now) {
  const int64_t minute = MinuteOf(now);
  const double timeout = AlertThrottlingConfig()->tableEntryTimeout;
  LDebug(nullptr, "alertThrottle: flushing dynamic table now");
  uint64_t flushed = 0, retained = 0;
  // One shard is locked at a time, so throttling goes on in the others. The totals are sums over
  // slightly different moments.
  for (Shard& s : Table()) {
    std::lock_guard g(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      // Age counts from the start of the entry's last window, not from its last finding. With
      // timeout 5, a flush in minute 5 deletes an entry from minute 0 and retains one from minute
      // 3.
      if (static_cast<double>(minute - it->second.lastResetMinute) >= timeout) {
        it = s.map.erase(it);
        ++flushed;
      } else {
        ++it;
        ++retained;
      }
    }
  }
  LDebug(nullptr, "alertThrottle: Number of entries flushed from dynamic table are: ", flushed);
  LDebug(nullptr, "alertThrottle: Number of entries retained in dynamic table are: ", retained);
  AlertThrottlingStats.KeysDeletedLastFlush.store(flushed, std::memory_order_relaxed);
  AlertThrottlingStats.KeysRetainedLastFlush.store(retained, std::memory_order_relaxed);
}

size_t DynamicTableSize() {
  size_t n = 0;
  // Shards are counted one after another, so under concurrent use the sum need not match the table
  // at a single instant.
  for (Shard& s : Table()) {
    std::lock_guard g(s.mu);
    n += s.map.size();
  }
  return n;
}

namespace {
int64_t g_timer_ticks = 0;  // the main loop's only
}  // namespace

void alertThrottlingTimer() {
  auto cfg = AlertThrottlingConfig();
  if (!cfg->enabled) {
    // Restarting the count here gives a policy that is enabled later a full interval before its
    // first flush.
    g_timer_ticks = 0;
    return;
  }
  ++g_timer_ticks;
  // Fractions of a minute are dropped for the interval: a timeout of 5.9 flushes after 300
  // seconds, while the flush itself still compares ages with 5.9.
  const double minutes = std::trunc(cfg->tableEntryTimeout);
  if (static_cast<double>(g_timer_ticks * TimerTickSeconds) >= minutes * 60) {
    g_timer_ticks = 0;
    flushExpiredEntries();
  }
}

void alertThrottlingDebugDump() {}

ModuleSlots AlertThrottlingModuleSlots() {
  ModuleSlots s;
  s.init = alertThrottlingInit;
  // Adapts the handler to the slot's signature; the other arguments play no part in throttling.
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return alertThrottlingDataHandler(rec);
  };
  s.globalPolicy = [](const SystemPolicyObject& global) {
    return PolicyUpdateResult{alertThrottlingGlobalPolicyUpdate(global), {}};
  };
  s.timer = alertThrottlingTimer;
  s.dump = alertThrottlingDebugDump;
  return s;
}

}  // namespace dorrik
