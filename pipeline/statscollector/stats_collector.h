// The statistics collector, row "StatsDataCollector": two unrelated jobs.
//
// Per-API parameter statistics: while switched on (off at start, switched
// by the operator's "dp-apistats-enable"), every record counts under its
// API key, and every query key and every member of its JSON request and
// response bodies counts under a normalized name ("start.items.0.id" is
// counted as "start.items.#.id"), with when it was first and last seen.
// The table is bounded: at most kMaxApiKeys API keys and kMaxParamNames
// names per parameter map; past a bound new names are not added.
//
// The rates per second: the timer turns the counters of the rates table
// (core/stats/rates.h) into current rates, a short history and maxima.
//
// The common path (a known API with known names) takes only the table's
// read lock and atomic increments; the write lock is taken to add an entry,
// with a second look under it so that two records never add one twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/stats/rates.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;

inline constexpr size_t kMaxApiKeys = 10000;
inline constexpr size_t kMaxParamNames = 1000;

struct ParamStatsInfo {
  std::atomic<uint64_t> Hits{0};
  std::chrono::system_clock::time_point First_seen;
  std::atomic<int64_t> Last_seen{0};  // nanoseconds since the epoch
};

// Normalized parameter name to its statistics.
using ParamStatsMap = std::unordered_map<std::string, std::unique_ptr<ParamStatsInfo>>;

struct APIStatsInfo {
  std::atomic<uint64_t> Hits{0};
  ParamStatsMap QueryParams;
  ParamStatsMap RequestBodyParams;
  ParamStatsMap ResponseBodyParams;
};

using ApiStatsMap = std::unordered_map<std::string, std::unique_ptr<APIStatsInfo>>;

struct ApisStats {
  // Null while the statistics are off. Shared so that a record that found
  // the table keeps it alive when a switch replaces it meanwhile: its
  // counts then go to the dropped table.
  std::shared_ptr<ApiStatsMap> ApiTable;
  // Guards the pointer, the map and the parameter maps inside it.
  mutable std::shared_mutex Lock;
};

// The process's table.
ApisStats& apiStatsTable();
bool apiStatsEnabled();

// Switches the statistics: on starts from an empty table, off drops it.
// Logs "collectStats: State: " and the flag.
void statsCollectorEnableAPIStats(bool enable);

// {"ApiTable": map of API key to {"Hits","QueryParams","RequestBodyParams",
// "ResponseBodyParams"}, each parameter {"Hits","First_seen","Last_seen"}},
// read under the read lock; "ApiTable" is null while off.
std::string ApiStatsJson();

// The name as it is counted: every ".digits." becomes ".#." (left to right,
// not overlapping), then a name ending in a digit loses its trailing dots
// and digits and gets ".#".
//   "a.0.1.b" -> "a.#.1.b"; "start.items.3" -> "start.items.#"; "page2" -> "page.#"
std::string NormalizeParamName(std::string_view name);

// Walks a JSON object: each scalar or null member is counted under prefix +
// "." + key into `target`, objects and non-empty arrays (keyed by position)
// are walked under their name.
void parse(const boost::json::object& obj, std::string_view prefix, int depth, ParamStatsMap& target);
// Counts one name into `target`, a map of the table; false when the name
// was not counted (a full map). `kind` and `value` are only traced.
bool callback_parse_param(std::string_view name, ParamStatsMap& target, const boost::json::value& value);

// The row's slots.
bool statsCollectorInit();
ModuleReturn statsCollectorDataHandler(NormalizedMsgInfo& rec);
void statsCollectorDefaultTimer();
void statsCollectorDebugDump();
ModuleSlots StatsCollectorModuleSlots();

// One rates computation over `table` at `now`; `last` is the time of the
// previous one (the zero time before the first) and is moved on when the
// computation runs (at least TimerTickSeconds after the previous).
void ComputeRates(RatesTable& table, std::chrono::system_clock::time_point& last,
                  std::chrono::system_clock::time_point now);

}  // namespace dorrik
