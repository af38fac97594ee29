/*
 * Counts API calls and their parameter names, and separately turns counters into rates. A record
 * enters through statsCollectorDataHandler, which picks the API key, finds or adds its entry, and
 * sends body members through parse and query keys directly to callback_parse_param, where names
 * are normalized and counted. One lock guards the whole table; it is taken briefly for each lookup
 * or insertion, and the counters are bumped after it is released. That works because entries sit
 * behind unique_ptr and are not erased one by one, while the handler's shared_ptr keeps the table
 * itself alive.
 */
#include "pipeline/statscollector/stats_collector.h"

#include <map>
#include <mutex>
#include <vector>

#include <boost/json.hpp>

#include "core/config/json_time.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/run_mode.h"
#include "record/body/urlencoded.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

ApisStats g_table;
// Lets a record be turned away without the lock while the statistics are off. The table pointer
// has the last word, since a switch may come right after this flag was read.
std::atomic<bool> g_enabled{false};
// One line per switch-on when a bound keeps names out.
std::atomic<bool> g_bound_logged{false};

// The time of the last rates computation; the zero time before the first.
Clock::time_point g_last_rates{};

int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// exchange returns the previous value, so of several threads that hit a bound at once just one
// logs. Callers release the write lock first, so logging does not hold up other records.
void LogBoundOnce() {
  if (!g_bound_logged.exchange(true, std::memory_order_relaxed)) {
    LError(nullptr, "collectStats: table bound reached (", kMaxApiKeys, " APIs, ", kMaxParamNames,
           " names per parameter map): new names are not counted");
  }
}

// Go's names of a decoded JSON value's kind.
std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "bool";
    case json::kind::string:
      return "string";
    case json::kind::object:
      return "map";
    case json::kind::array:
      return "slice";
    case json::kind::null:
      return "invalid";
    // The three number kinds of Boost.JSON (signed, unsigned, double) share one name, as Go
    // decodes JSON numbers to float64 by default.
    default:
      return "float64";
  }
}

// Strings come back bare, without JSON quotes or escapes; other values as JSON text, for example
// true or [1,2].
std::string ValueText(const json::value& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// The API's entry, added when missing (and the table has room); null when
// it is not counted.
APIStatsInfo* FindOrAddApi(ApiStatsMap& table, const std::string& key) {
  {
    // A read lock is enough for a known key. The entry is used after unlocking: a rehash moves the
    // map's pointers, not the objects behind them.
    std::shared_lock r(g_table.Lock);
    if (auto it = table.find(key); it != table.end()) return it->second.get();
  }
  std::unique_lock w(g_table.Lock);
  // Another record may have added the key between the two locks; without this second look its
  // entry would be overwritten below and its hits lost.
  if (auto it = table.find(key); it != table.end()) return it->second.get();
  // Checked under the write lock, so the size cannot pass the bound. Known keys were returned
  // above and keep counting in a full table.
  if (table.size() >= kMaxApiKeys) {
    w.unlock();
    LogBoundOnce();
    return nullptr;
  }
  // The slot is null for a moment, but the write lock is held until it is filled, so no reader
  // meets a null entry.
  auto& slot = table[key];
  slot = std::make_unique<APIStatsInfo>();
  return slot.get();
}

// The caller must hold the table's lock, as an insertion during the walk could rehash the map.
// First_seen needs no atomic: it is set before the entry becomes visible and not changed
// afterwards.
void WriteParams(JsonWriter& w, const ParamStatsMap& m) {
  WriteSortedMap(w, m, [&](const std::unique_ptr<ParamStatsInfo>& p) {
    w.BeginObject();
    w.Member("Hits", static_cast<uint64_t>(p->Hits.load(std::memory_order_relaxed)));
    w.Member("First_seen", JsonTime(p->First_seen));
    w.Member("Last_seen",
             JsonTime(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                 std::chrono::nanoseconds(p->Last_seen.load(std::memory_order_relaxed))))));
    w.EndObject();
  });
}

// Decodes one body and walks it when it is a JSON object.
void CountBody(const NormalizedMsgInfo& rec, const std::string& body, const std::string& api_key,
               const char* failure, ParamStatsMap& target) {
  // The non-throwing overload: a malformed body is logged with its API key and error, without the
  // body text, and the record carries on.
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) {
    LError(&rec, failure, api_key, " err: ", ec.message());
    return;
  }
  // Only an object has named members, so [1,2,3] decodes without an error and counts nothing.
  // Names begin at "start": {"id":1} counts "start.id".
  if (v.is_object()) parse(v.as_object(), "start", 0, target);
}

}  // namespace

ApisStats& apiStatsTable() { return g_table; }
bool apiStatsEnabled() { return g_enabled.load(std::memory_order_acquire); }

void statsCollectorEnableAPIStats(bool enable) {
  LError(nullptr, "collectStats: State: ", enable);
  std::shared_ptr<ApiStatsMap> old;
  {
    // The flag, the pointer and the log marker change under one write lock. A record that passed
    // the flag check just before copies either the new table or null, and the handler checks for
    // null.
    std::unique_lock w(g_table.Lock);
    g_enabled.store(enable, std::memory_order_release);
    old = std::move(g_table.ApiTable);
    if (enable) g_table.ApiTable = std::make_shared<ApiStatsMap>();
    g_bound_logged.store(false, std::memory_order_relaxed);
  }
  // `old` is freed here, unlocked (records may still hold it).
}

std::string ApiStatsJson() {
  std::string out;
  JsonWriter w(out);
  // Held for the whole walk: new names wait, but hits on known ones go on, so the numbers in one
  // dump may come from slightly different moments.
  std::shared_lock r(g_table.Lock);
  w.BeginObject();
  w.Key("ApiTable");
  if (!g_table.ApiTable) {
    w.Null();
  } else {
    WriteSortedMap(w, *g_table.ApiTable, [&](const std::unique_ptr<APIStatsInfo>& a) {
      w.BeginObject();
      w.Member("Hits", static_cast<uint64_t>(a->Hits.load(std::memory_order_relaxed)));
      w.Key("QueryParams");
      WriteParams(w, a->QueryParams);
      w.Key("RequestBodyParams");
      WriteParams(w, a->RequestBodyParams);
      w.Key("ResponseBodyParams");
      WriteParams(w, a->ResponseBodyParams);
      w.EndObject();
    });
  }
  w.EndObject();
  return out;
}

std::string NormalizeParamName(std::string_view name) {
  std::string out;
  // The result grows by at most one character, as when "page2" becomes "page.#", so this avoids a
  // second allocation.
  out.reserve(name.size() + 2);
  size_t i = 0;
  while (i < name.size()) {
    // A dot, one or more digits and a dot become ".#."; the scan goes on
    // after the closing dot, so "a.0.1.b" keeps its "1".
    if (name[i] == '.') {
      size_t j = i + 1;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      // At least one digit is required, so "a..b" stays as it is. A number at the end has no
      // closing dot and is left to the step after the loop.
      if (j > i + 1 && j < name.size() && name[j] == '.') {
        out += ".#.";
        i = j + 1;
        continue;
      }
    }
    out.push_back(name[i]);
    ++i;
  }
  // The strip runs back over digits and dots together: "item2.5" loses "2.5" and becomes "item.#".
  // It stops at a '#', so "start.m.0.1", by now "start.m.#.1", ends as "start.m.#.#". A name of
  // digits only becomes ".#".
  if (!out.empty() && out.back() >= '0' && out.back() <= '9') {
    while (!out.empty() && (out.back() == '.' || (out.back() >= '0' && out.back() <= '9'))) out.pop_back();
    out += ".#";
  }
  return out;
}

bool callback_parse_param(std::string_view name, ParamStatsMap& target, const json::value& value) {
  LTrace(nullptr, "collectStats: Updating for param: ", name, ": type: ", KindName(value),
         ": value: ", ValueText(value), ": other_context_info: ", ValueText(value));
  std::string key = NormalizeParamName(name);
  // Read once, so a new entry starts with equal First_seen and Last_seen.
  const Clock::time_point now = Clock::now();
  ParamStatsInfo* p = nullptr;
  {
    std::shared_lock r(g_table.Lock);
    if (auto it = target.find(key); it != target.end()) p = it->second.get();
  }
  if (p == nullptr) {
    std::unique_lock w(g_table.Lock);
    // Looks again, since the name may have been added after the read lock was released; only if it
    // is still missing does the bound apply.
    if (auto it = target.find(key); it != target.end()) {
      p = it->second.get();
    } else if (target.size() >= kMaxParamNames) {
      w.unlock();
      LogBoundOnce();
      return false;
    } else {
      // Filled in before it enters the map, so that readers find First_seen set. The raw pointer
      // is taken before ownership moves into the map.
      auto fresh = std::make_unique<ParamStatsInfo>();
      fresh->First_seen = now;
      p = fresh.get();
      target.emplace(std::move(key), std::move(fresh));
    }
  }
  // Atomic: concurrent records never tear it; the latest writer wins.
  p->Last_seen.store(Nanos(now), std::memory_order_relaxed);
  p->Hits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The name buffer is reused from member to member; the recursion gets a view of it, which holds
// because the buffer is not touched until the call returns. Example: {"items":[{"id":1},{"id":2}]}
// yields "start.items.0.id" and "start.items.1.id", both counted as "start.items.#.id", so that
// name gets 2 hits.
void parse(const json::object& obj, std::string_view prefix, int depth, ParamStatsMap& target) {
  std::string name;
  for (const auto& m : obj) {
    name.assign(prefix);
    name.push_back('.');
    name.append(m.key());
    const json::value& v = m.value();
    switch (v.kind()) {
      case json::kind::object:
        parse(v.as_object(), name, depth + 1, target);
        break;
      case json::kind::array: {
        const json::array& a = v.as_array();
        if (a.empty()) break;
        // The elements as the members of an object keyed by position.
        json::object positions;
        positions.reserve(a.size());
        // The elements are copied, since the array is const. Position keys become digits between
        // dots, which NormalizeParamName folds into '#'.
        for (size_t i = 0; i < a.size(); ++i) positions.emplace(std::to_string(i), a[i]);
        parse(positions, name, depth + 1, target);
        break;
      }
      case json::kind::null:
        LTrace(nullptr, "collectStats: reflect default kind: ", KindName(v), " value: ", ValueText(v), " for:",
               name);
        callback_parse_param(name, target, v);
        break;
      default:
        callback_parse_param(name, target, v);
    }
  }
}

bool statsCollectorInit() { return true; }

ModuleReturn statsCollectorDataHandler(NormalizedMsgInfo& rec) {
  // Returned on every path, so counting, a full table or a bad body does not alter the vote.
  const ModuleReturn vote{std::nullopt, ModuleAction::Log};
  if (!apiStatsEnabled()) return vote;
  std::shared_ptr<ApiStatsMap> table;
  {
    std::shared_lock r(g_table.Lock);
    table = g_table.ApiTable;
  }
  if (!table) return vote;

  std::string key;
  // The first name available wins. With method GET, Uri "/orders/7" and API name "listOrders" the
  // key is "GET listOrders"; with neither name set, each distinct Uri takes a table slot of its
  // own.
  if (!rec.APIString.empty()) key = rec.APIString;
  else if (!rec.API.Name.empty()) key = rec.HTTPReq.Method + " " + rec.API.Name;
  else key = rec.HTTPReq.Method + " " + rec.HTTPReq.Uri;

  APIStatsInfo* api = FindOrAddApi(*table, key);
  if (api == nullptr) return vote;
  api->Hits.fetch_add(1, std::memory_order_relaxed);

  // Empty bodies are skipped because empty text is not valid JSON and would log an error for each
  // such record.
  if (!rec.HTTPReq.Body.empty()) {
    CountBody(rec, rec.HTTPReq.Body, key, "collectStats: Json unmarshall failed for json request body api: ",
              api->RequestBodyParams);
  }
  if (!rec.HTTPReq.Query.empty()) {
    UrlEncodedPairs q = ParseUrlEncodedPairs(rec.HTTPReq.Query);
    // One bad escape drops the whole query, including the pairs before it. The log line hides the
    // query and masks the error text, as both can carry parameter values.
    if (!q.error.empty()) {
      LError(&rec, "collectStats: Unable to prase query string: api: ", key, " query: ", "<hidden>",
             " err: ", MaskText(q.error));
    } else {
      // Repeats are judged on the raw key: "a=1&a=2" gives "a" one hit, but "id1=x&id2=y" gives
      // "id.#" two. The views point into q.pairs, which stays unchanged meanwhile.
      std::vector<std::string_view> seen;
      for (const auto& [k, v] : q.pairs) {
        (void)v;
        bool dup = false;
        for (auto s : seen) dup = dup || s == k;
        if (dup) continue;
        seen.push_back(k);
        // The key's values, only for the trace line.
        json::value values;
        if (log::Enabled(log::Level::Trace)) {
          json::array& a = values.emplace_array();
          for (const auto& [k2, v2] : q.pairs)
            if (k2 == k) a.emplace_back(v2);
        }
        callback_parse_param(k, api->QueryParams, values);
      }
    }
  }
  if (!rec.HTTPResp.Body.empty()) {
    CountBody(rec, rec.HTTPResp.Body, key, "collectStats: Json marshall failed for json response body api: ",
              api->ResponseBodyParams);
  }
  return vote;
}

void ComputeRates(RatesTable& table, Clock::time_point& last, Clock::time_point now) {
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
  // Returning before `last` moves lets short intervals add up until a full tick has passed;
  // seconds are truncated, so 1.5 s counts as 1.
  if (elapsed < TimerTickSeconds) return;
  last = now;
  const uint32_t secs = static_cast<uint32_t>(elapsed);
  for (CounterRate& row : table) {
    const uint64_t cur = row.Counter ? row.Counter() : 0;
    // The difference is taken modulo 2^32, so a counter that wraps at 32 bits still gives its true
    // growth. The division below drops the remainder: 1000 in 2 s is 500, 1 in 2 s is 0.
    const uint32_t diff = static_cast<uint32_t>(cur - row.LastValue.load(std::memory_order_relaxed));
    row.CurrentRate.store(secs == 0 ? 0 : diff / secs, std::memory_order_relaxed);
    row.LastValue.store(cur, std::memory_order_relaxed);
  }
  for (CounterRate& row : table) {
    const uint32_t rate = row.CurrentRate.load(std::memory_order_relaxed);
    // Idle intervals leave no mark, so the history is a ring of the latest non-zero rates, not of
    // evenly spaced times. MaxRate only rises here.
    if (rate == 0) continue;
    const uint32_t i = row.Index.load(std::memory_order_relaxed) % kCounterRateSlots;
    row.LastRates[i].store(rate, std::memory_order_relaxed);
    row.Index.store((i + 1) % kCounterRateSlots, std::memory_order_relaxed);
    if (rate > row.MaxRate.load(std::memory_order_relaxed)) row.MaxRate.store(rate, std::memory_order_relaxed);
  }
}

// The previous time is a plain variable without a lock, so timer runs must not overlap.
void statsCollectorDefaultTimer() { ComputeRates(RatesPerSecond(), g_last_rates, Clock::now()); }

void statsCollectorDebugDump() {
  LError(nullptr, "---- apiStats----");
  LError(nullptr, ApiStatsJson());
  LError(nullptr, "---- apiStats----");
}

ModuleSlots StatsCollectorModuleSlots() {
  ModuleSlots s;
  s.init = statsCollectorInit;
  s.data = [](TransactionContext*, std::any*, NormalizedMsgInfo& rec, const std::any*, const ModulePolicyObjType&) {
    return statsCollectorDataHandler(rec);
  };
  // Accepts any policy without reading it: the statistics are switched through
  // statsCollectorEnableAPIStats, not by a policy update.
  s.globalPolicy = [](const SystemPolicyObject&) { return PolicyUpdateResult{true, {}}; };
  s.timer = statsCollectorDefaultTimer;
  s.dump = statsCollectorDebugDump;
  return s;
}

}  // namespace dorrik
