/*
 * Turns the "global" policy object into an immutable options record and publishes it to readers on
 * other threads. An update copies the record in force, overwrites fields with values read through
 * one key reader, lets the session and enforcer steps fill in theirs, then sets the derived values
 * (hash functions, sniffer limit, entry time-out) and stores the record. Because of the copy, a
 * field that no branch assigns keeps its value from the update before. Readers take a shared
 * snapshot, a per-thread reference or one of the derived figures.
 */
#include "core/config/global_config.h"
#include "core/http/headers.h"

#include <boost/json/array.hpp>
#include <limits>

#include "core/config/deep_parse.h"
#include "core/config/json_time.h"
#include "core/config/key_hash.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"
#include "core/config/published.h"

namespace dorrik {
namespace json = boost::json;
namespace {

using settings::ParseDecimal;
using settings::ParseUnsigned;

// The sum of the three size defaults in globalConfig, 272384. It has to change along with them,
// since InitGlobalConfig stores it without adding them up.
constexpr uint64_t kStartSnifferMaxMessageSize = 131072 + 131072 + 10240;

Published<globalConfig> g_config{std::make_shared<const globalConfig>()};
// This and the next figure are copied out of the record so that reading them needs no snapshot.
// Each is stored on its own, so a reader may briefly see a new figure beside the old record.
std::atomic<uint64_t> g_sniffer_max{kStartSnifferMaxMessageSize};
std::atomic<int64_t> g_entry_timeout{0};

constexpr std::string_view kPrefix = "global.globalconfig.";

// One reader over the "global.globalconfig." keys of the global object.
struct Keys {
  // A reference, so the policy object must outlive the reader; here each reader lives within one
  // update call.
  const SystemPolicyObject& obj;
  std::optional<std::string_view> Get(std::string_view key) const {
    std::string full(kPrefix);
    full.append(key);
    // `full` dies on return, so callers rely on the view pointing into the policy object and not
    // into the key text.
    return obj.GetVal(full);
  }
  bool Yes(std::string_view key) const { return Get(key) == std::optional<std::string_view>("yes"); }
  // A missing key counts as yes, but a present value must be exactly "yes": "off" and "true" both
  // read as false.
  bool YesOrAbsent(std::string_view key) const {
    auto v = Get(key);
    return !v || *v == "yes";
  }
  // `absent` covers only a missing key. A present text that does not parse gives 0 without a
  // message: "abc" for max-req-payload-size yields 0, not 131072.
  uint64_t Unsigned(std::string_view key, uint64_t absent) const {
    auto v = Get(key);
    return v ? ParseUnsigned(*v).value_or(0) : absent;
  }
  int64_t Decimal(std::string_view key, int64_t absent) const {
    auto v = Get(key);
    return v ? ParseDecimal(*v).value_or(0) : absent;
  }
  std::string Text(std::string_view key) const { return std::string(Get(key).value_or("")); }
};

// A list of texts inside the raw "globalconfig" object; elements that are
// not texts are left out. Absent, or empty after that, gives `fallback`.
globalConfig::TextSet RawTextSet(const SystemPolicyObject& obj, std::string_view key, const globalConfig::TextSet& fallback) {
  // Walks the parsed JSON because the text lookup returns a single text per key, not the elements
  // of a list. A missing or non-object "globalconfig" and a missing or non-array list all end at
  // the fallback.
  auto gc = obj.AppConfig.find("globalconfig");
  if (gc == obj.AppConfig.end() || !gc->value().is_object()) return fallback;
  auto list = gc->value().get_object().find(key);
  if (list == gc->value().get_object().end() || !list->value().is_array()) return fallback;
  globalConfig::TextSet out;
  size_t i = 0;
  for (const auto& e : list->value().get_array()) {
    if (e.is_string()) out.emplace(e.get_string());
    else LError(nullptr, "Ignoring a value that is not a text in globalconfig.", key, ".", i);
    // Skipped elements count too, so the index in the message is the position in the policy's own
    // list: for ["get", 5] it is 1.
    ++i;
  }
  return out.empty() ? fallback : out;
}

// Returns a name that KeyHashFuncByName knows, which lets the update look it up again without a
// null test. The match is exact: "SHA256" is unknown and becomes "sha256".
std::string HashType(std::optional<std::string_view> v) {
  if (v && KeyHashFuncByName(*v)) return std::string(*v);
  return "sha256";
}

// Compares before adding, so the overflow is seen without happening. With b = 10, an `a` of max -
// 5 is above max - 10 and the result is max.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Saturates at both steps because the sizes come from policy as full 64-bit numbers; a wrapped sum
// would turn a huge limit into a tiny one.
uint64_t SumOfLimits(const globalConfig& c) {
  return SaturatingAdd(SaturatingAdd(c.MaxReqPayloadSize, c.MaxRespPayloadSize), c.TAPHeaderOverHeadSize);
}

json::array SetJson(const globalConfig::TextSet& s) {
  json::array a;
  for (const auto& e : s) a.emplace_back(e);
  return a;
}

// A session figure: a decimal integer with an optional sign, of which the
// field keeps the low 32 bits; nothing when the text is not one.
std::optional<uint32_t> Low32(std::string_view text) {
  auto v = ParseDecimal(text);
  if (!v) return std::nullopt;
  // The conversion wraps modulo 2^32: "-1" becomes 4294967295 and "4294967296" becomes 0.
  return static_cast<uint32_t>(static_cast<uint64_t>(*v));
}

}  // namespace

std::shared_ptr<const globalConfig> GetGlobalConfig() { return g_config.load(); }

const globalConfig& GlobalConfigForThread() { return *g_config.forThread(); }
uint64_t SnifferMaxMessageSize() { return g_sniffer_max.load(std::memory_order_relaxed); }
int64_t TransactionTableEntryTimeOut() { return g_entry_timeout.load(std::memory_order_relaxed); }
// Returns a copy, since the snapshot taken here is released when the statement ends and a
// reference into it could dangle after an update.
std::string GetUnauthorizedMessage() { return GetGlobalConfig()->UnauthorizedMessage; }

// Puts back the defaults of the record and of the values stored beside it. The steps belong
// together, because the figures and hash functions are set here by hand and not computed from the
// new record.
void InitGlobalConfig() {
  g_config.store(std::make_shared<const globalConfig>());
  g_sniffer_max.store(kStartSnifferMaxMessageSize);
  g_entry_timeout.store(0);
  SetKeyHashFuncs(&SessionKeyHashSha256, &SessionKeyHashSha256);
}

// Writes into `cfg`, which holds the previous record's values when UpdateGlobalPolicy calls this.
// Only the exact text "no" turns tracking off, and the early return then leaves the time-outs and
// the key length as they were.
void UpdateSessionTrackingGlobals(const SystemPolicyObject& global, globalConfig& cfg) {
  Keys k{global};
  if (k.Get("session-tracking-enabled") == std::optional<std::string_view>("no")) {
    LInfo(nullptr, "Session tracking disabled by policy");
    cfg.SessionTrackingEnabled = false;
    return;
  }
  cfg.SessionTrackingEnabled = true;

  if (auto v = k.Get("session-cache-timeout-sec")) {
    if (auto n = Low32(*v)) {
      cfg.SessionCacheTimeout = *n;
      LError(nullptr, "Session tracking , session timeout:", cfg.SessionCacheTimeout, " secs");
    } else {
      LError(nullptr, "Invalid policy session-cache-timeout-sec, disabling session cache timeout");
    }
  } else {
    LError(nullptr, "session-cache-timeout-sec not configured, disabling session cache timeout");
  }
  // Tested after all the branches above, so "0" and "4294967296", whose low 32 bits are zero, also
  // end as one day. With the key absent or unreadable, a nonzero value already in `cfg` stays.
  if (cfg.SessionCacheTimeout == 0) {
    cfg.SessionCacheTimeout = 86400;
    LError(nullptr, "session-cache-timeout-sec not configured, defaulting to: ", cfg.SessionCacheTimeout);
  }

  // The two idle limits: absent gives the default silently, a bad value
  // gives it with a message, a number is taken and shown.
  auto idle_limit = [&k](std::string_view key, uint32_t fallback) {
    auto v = k.Get(key);
    if (!v) return fallback;
    auto n = Low32(*v);
    if (!n) {
      LError(nullptr, key, ": not set so defaulting to: ", fallback);
      return fallback;
    }
    LError(nullptr, key, ": ", *n);
    // A parsed 0 is returned as it is, unlike the session time-out above. The fallback is a fixed
    // default, not the value `cfg` held before.
    return *n;
  };
  cfg.AgressiveInactivityCacheTime = idle_limit("session-agressive-inactivity-cache-timeout-sec", 120);
  cfg.InactivityCacheTimeout = idle_limit("session-inactivity-cache-timeout-sec", 3600);

  // Set before the lookup so that dropping the key restores 512. "abc" gives 512 as well, while
  // "0" is taken as 0.
  cfg.MaxSessionKeyLength = 512;
  if (auto v = k.Get("max-session-key-bytes")) {
    cfg.MaxSessionKeyLength = Low32(*v).value_or(512);
    LError(nullptr, "Session max key length:", cfg.MaxSessionKeyLength, " bytes");
  }
}

void UpdateActionEnforcerGlobals(const SystemPolicyObject& global, globalConfig& cfg) {
  Keys k{global};
  if (k.Get("action-enforcer-enabled") == std::optional<std::string_view>("no")) {
    LInfo(nullptr, "Action enforcer disabled by policy");
    cfg.ActionEnforceEnabled = false;
    return;
  }
  cfg.ActionEnforceEnabled = true;
  std::string err;
  // Default first, then the key: absent or unreadable text ends at 10 whatever the earlier record
  // held. The user limit below works alike with 5, which also replaces its start value 0.
  cfg.ActionEnforceExpiryCheckInterval = 10;
  if (auto v = k.Get("action-enforcer-expiry-check-interval")) {
    if (auto n = ParseDecimal(*v, &err)) cfg.ActionEnforceExpiryCheckInterval = *n;
    else LError(nullptr, "Invalid policy param action_enforcer.expiry-check-interval, defaulting...err:", err);
  }
  cfg.ActionEnforceMaxUserIPs = 5;
  if (auto v = k.Get("action-enforcer-max-user-ips")) {
    if (auto n = ParseDecimal(*v, &err)) cfg.ActionEnforceMaxUserIPs = *n;
    else LError(nullptr, "Invalid policy param action_enforcer.max-user-ips, defaulting...err:", err);
  }
}

bool UpdateGlobalPolicy(const SystemPolicyObject& global) {
  // A private copy, so readers never meet a half-filled record. Updates must run one after
  // another: two that copy the same record would overwrite each other's result.
  auto next = std::make_shared<globalConfig>(*GetGlobalConfig());
  globalConfig& c = *next;
  Keys k{global};
  std::string err;

  c.SimulationModeAction = GetPolicyActionStringToAction(k.Get("mode"));
  if (auto v = k.Get("unauthorizedmessage")) c.UnauthorizedMessage = std::string(*v);
  // Three outcomes: the key's text, else the tenant id with "_default" ("acme" gives
  // "acme_default"), else the name already in the record.
  if (auto v = k.Get("default-app-name")) c.DefaultAppName = std::string(*v);
  else if (!Env.TenantId.empty()) c.DefaultAppName = Env.TenantId + "_default";
  c.DisableLogOnSkip = k.Yes("disable-logging-on-skip");
  c.CustomTokenPrefix = settings::ToLower(k.Text("custom-token-prefix"));
  c.MaxReqPayloadSize = k.Unsigned("max-req-payload-size", 131072);
  c.MaxRespPayloadSize = k.Unsigned("max-resp-payload-size", 131072);
  c.TAPHeaderOverHeadSize = k.Unsigned("tap-header-overhead-size", 10240);
  c.UASkipSubString = settings::ToLower(k.Text("bypass-user-agent"));
  c.StatsStreamInterval = 300;
  if (auto v = k.Get("stats-interval")) {
    if (auto n = ParseDecimal(*v, &err)) c.StatsStreamInterval = *n;
    else LError(nullptr, "Invalid stats-interval:", *v, " err:", err, ", defaulting to:", 300);
  }
  c.LogRootPath = k.Yes("log-root-path");
  c.AnonymizationListLimit = k.Unsigned("anonymization-list-limit", 50);
  c.SensorSendAccumulatedStats = k.Yes("sensor-sends-accumulated-stats");
  c.ExtractTokenClaims = k.YesOrAbsent("extract-token-claims");
  // A fresh `globalConfig{}` supplies the fallback, so an emptied list goes back to HEAD and
  // OPTIONS and not to the last policy's list.
  c.SkipMethods = RawTextSet(global, "skipmethods", globalConfig{}.SkipMethods);
  c.InvalidUserIds = RawTextSet(global, "invalid-userids", globalConfig{}.InvalidUserIds);
  c.HashTokens = k.YesOrAbsent("hash-tokens");
  c.SkipQueryHashRedaction = k.Yes("skip-query-hash-redaction");
  c.SessionStatsFreq = k.Unsigned("session-stats-freq", 10);
  c.SessionKeyHashType = HashType(k.Get("session-key-hash-type"));
  c.TokenRedactionHashType = HashType(k.Get("token-redaction-hash-type"));
  // "none" would send each redacted token as its own "hash": redaction
  // writes its marker instead, and the operator is told once per load.
  if (c.TokenRedactionHashType == "none")
    LError(nullptr, "token-redaction-hash-type is none: redacted tokens are not hashed, a redaction marker replaces them");
  c.MaxSensorURLBypassFilterSize = k.Unsigned("max-sensor-url-bypass-filter-size", 1024);
  c.MaxSensorHeaderBypassFilters = k.Unsigned("max-sensor-header-bypass-filter-count", 1);
  c.SensorConfigSyncEnabled = k.Yes("sensor-config-sync");
  c.SensorLogQueueHash = k.Yes("session-log-queue-hash");
  c.MetaDataBasedLearning = k.YesOrAbsent("metadata-based-learning");
  c.AlertHoldTimeMilliseconds = k.Decimal("alert-hold-time-msec", 2000);
  if (k.Get("alert-hold-time-msec")) LError(nullptr, "Alert Hold Time:", c.AlertHoldTimeMilliseconds, "ms");
  c.ResponseCodeParsableBodyLen = k.Decimal("response-check-parsable-length", 200);
  c.TransactionEntryTimeOut = 2;
  if (auto v = k.Get("transaction-entry-timeout-sec")) {
    if (auto n = ParseDecimal(*v, &err)) c.TransactionEntryTimeOut = *n;
    else LError(nullptr, "Invalid transaction entry time out:", *v, " err:", err);
  }
  c.StampLocalTime = k.Yes("stamp-local-time");
  c.QueueWatermark = 0;
  if (auto v = k.Get("queue-watermark")) {
    if (auto n = ParseUnsigned(*v, &err)) c.QueueWatermark = *n;
    else LError(nullptr, "Invalid queue watermark value:", *v, " err:", err);
  }
  c.IPHeaderName = http::CanonicalHeaderName(k.Text("ip-header-attribute"));
  // The copied record still holds the earlier list, and push_back would append to it. Clearing
  // first also makes a dropped key empty the list.
  c.HostAttributionOrder.clear();
  if (auto v = k.Get("host-attribution-order")) {
    for (auto name : settings::Split(*v, ','))
      c.HostAttributionOrder.push_back(http::CanonicalHeaderName(settings::TrimSpace(name)));
  }
  if (auto v = k.Get("traffic-distribution-policy")) {
    auto names = settings::Split(*v, ',');
    LInfo(nullptr, "Traffic Distribution Policy: ", std::vector<std::string>(names.begin(), names.end()));
    // This list lives outside the record, so it changes before the record is published, and a
    // policy without the key does not touch it here.
    UpdateTrafficDistributionPriorityList(names);
  }
  UpdateSessionTrackingGlobals(global, c);
  UpdateActionEnforcerGlobals(global, c);
  c.Updated = std::chrono::system_clock::now();

  // The values derived from the record go out with it.
  SetKeyHashFuncs(KeyHashFuncByName(c.SessionKeyHashType), KeyHashFuncByName(c.TokenRedactionHashType));
  // Needs the three size fields in their final state, so it stays below their assignments.
  g_sniffer_max.store(SumOfLimits(c), std::memory_order_relaxed);
  g_entry_timeout.store(c.TransactionEntryTimeOut, std::memory_order_relaxed);
  // `c` still names the object after this, but other threads may now be reading it, so any further
  // assignment belongs above this line.
  g_config.store(std::move(next));
  // The smart engine's switch rides on the same update until that engine
  // reads the global object itself.
  smartDetectionUpdateDeepParseEnabled(global);
  return true;
}

json::object GlobalConfigToJson(const globalConfig& c) {
  json::object o;
  // (o) fields are left out when zero or empty.
  auto opt_text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto opt_bool = [&o](const char* key, bool v) {
    if (v) o[key] = true;
  };
  // Generic so that each number keeps its own type in the JSON: uint64_t fields are stored as
  // unsigned, int64_t fields as signed.
  auto opt_num = [&o](const char* key, auto v) {
    if (v != 0) o[key] = v;
  };
  if (!IsZeroTime(c.Updated)) o["Updated"] = JsonTime(c.Updated);
  // The blank at the end of the key is part of the name, so a lookup needs it too.
  opt_num("simulationModeAction ", static_cast<int32_t>(c.SimulationModeAction));
  opt_text("unauthorizedMessage", c.UnauthorizedMessage);
  opt_bool("DisableLogOnSkip", c.DisableLogOnSkip);
  // Plain assignments show a field even at 0 or false. For the fields written through the helpers,
  // a missing key means zero, false or empty.
  o["MaxReqPayloadSize"] = c.MaxReqPayloadSize;
  o["MaxRespPayloadSize"] = c.MaxRespPayloadSize;
  o["TAPHeaderOverHeadSize"] = c.TAPHeaderOverHeadSize;
  o["StatsStreamInterval"] = c.StatsStreamInterval;
  o["SessionTrackingEnabled"] = c.SessionTrackingEnabled;
  o["SessionCacheTimeout"] = c.SessionCacheTimeout;
  o["AgressiveInactivityCacheTime"] = c.AgressiveInactivityCacheTime;
  o["InactivityCacheTimeout"] = c.InactivityCacheTimeout;
  o["MaxSessionKeyLength"] = c.MaxSessionKeyLength;
  o["ActionEnforceEnabled"] = c.ActionEnforceEnabled;
  o["ActionEnforceExpiryCheckInterval"] = c.ActionEnforceExpiryCheckInterval;
  o["ActionEnforceMaxUserIPs"] = c.ActionEnforceMaxUserIPs;
  opt_text("DefaultAppName", c.DefaultAppName);
  opt_text("UASkipSubString", c.UASkipSubString);
  opt_bool("LogRootPath", c.LogRootPath);
  opt_num("AnonymizationListLimit", c.AnonymizationListLimit);
  opt_text("CustomTokenPrefix", c.CustomTokenPrefix);
  opt_bool("SensorSendAccumulatedStats", c.SensorSendAccumulatedStats);
  opt_bool("ExtractTokenClaims", c.ExtractTokenClaims);
  opt_bool("SkipQueryHashRedaction", c.SkipQueryHashRedaction);
  if (!c.SkipMethods.empty()) o["SkipMethods"] = SetJson(c.SkipMethods);
  opt_bool("HashTokens", c.HashTokens);
  o["SessionStatsFreq"] = c.SessionStatsFreq;
  o["SessionKeyHashType"] = c.SessionKeyHashType;
  o["TokenRedactionHashType"] = c.TokenRedactionHashType;
  if (!c.InvalidUserIds.empty()) o["InvalidUserIds"] = SetJson(c.InvalidUserIds);
  opt_num("MaxSensorURLBypassFilterSize", c.MaxSensorURLBypassFilterSize);
  opt_num("MaxSensorHeaderBypassFilters", c.MaxSensorHeaderBypassFilters);
  opt_bool("SensorConfigSyncEnabled", c.SensorConfigSyncEnabled);
  opt_bool("MetaDataBasedLearning", c.MetaDataBasedLearning);
  opt_bool("SensorLogQueueHash", c.SensorLogQueueHash);
  opt_num("AlertHoldTimeMilliseconds", c.AlertHoldTimeMilliseconds);
  opt_num("ResponseCodeParsableBodyLen", c.ResponseCodeParsableBodyLen);
  opt_num("TransactionEntryTimeOut", c.TransactionEntryTimeOut);
  // The update assigns no value to this field, so the default 1023 is copied from record to
  // record.
  opt_num("MaxValuesLength", c.MaxValuesLength);
  opt_num("QueueWatermark", c.QueueWatermark);
  opt_bool("StampLocalTime", c.StampLocalTime);
  opt_text("IPHeaderName", c.IPHeaderName);
  if (!c.HostAttributionOrder.empty()) {
    json::array a;
    for (const auto& h : c.HostAttributionOrder) a.emplace_back(h);
    o["HostAttributionOrder"] = std::move(a);
  }
  return o;
}

}  // namespace dorrik
