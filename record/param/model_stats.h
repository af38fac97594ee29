// Per-relationship counters of the parameter models: for each application
// and relationship id, how often the relationship was evaluated and how
// often the evaluation failed.
//
// A policy update builds an application's record privately, one entry per
// configured relationship, and stores it whole; the data handlers count
// into the stored record; the periodic statistics and the operator
// commands read and clear it.
//
//   ParamModelStatsType fresh;
//   ParamInitModelStatsEntry(fresh, "r1");
//   ParamSaveModelStats(ControlParamModelStats, "shop", std::move(fresh));
//   ParamModelStatsIncEval(ControlParamModelStats, "shop", "r1");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace dorrik {

class JsonWriter;

struct ParamStatsType {
  std::atomic<uint64_t> Evaluated{0};
  std::atomic<uint64_t> Failed{0};

  ParamStatsType() = default;
  // A copy is a snapshot of the counters.
  ParamStatsType(const ParamStatsType& o)
      : Evaluated(o.Evaluated.load(std::memory_order_relaxed)), Failed(o.Failed.load(std::memory_order_relaxed)) {}
  ParamStatsType& operator=(const ParamStatsType& o) {
    Evaluated.store(o.Evaluated.load(std::memory_order_relaxed), std::memory_order_relaxed);
    Failed.store(o.Failed.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// One application's counters: relationship id -> counters.
struct ParamModelStatsType {
  std::map<std::string, ParamStatsType, std::less<>> ParamStats;
};

// One model's counters for every application. `Lock` covers the
// application map and the relationship maps; counters change atomically.
struct ParamModelAppStatsType {
  mutable std::shared_mutex Lock;
  std::map<std::string, ParamModelStatsType, std::less<>> App;
};

// The three models of the process, empty at start.
inline ParamModelAppStatsType IdentityParamModelStats;  // identity parameters
inline ParamModelAppStatsType ResponseParamModelStats;  // response-size parameters
inline ParamModelAppStatsType ControlParamModelStats;   // control parameters

// On a record that is not yet shared: fresh zero counters under `rid`,
// replacing earlier ones. Logs "Adding stats entry for rid:" at error level.
void ParamInitModelStatsEntry(ParamModelStatsType& stats, std::string_view rid);
// Stores the record under the application, replacing an earlier one.
void ParamSaveModelStats(ParamModelAppStatsType& model, std::string_view app, ParamModelStatsType stats);
// Adds 1 to a relationship's counter. An application without a record:
// nothing; a relationship without counters counts
// ParamStatsRelationshipDoesntExist of the metadata statistics instead.
void ParamModelStatsIncEval(ParamModelAppStatsType& model, std::string_view app, std::string_view rid);
void ParamModelStatsIncFailed(ParamModelAppStatsType& model, std::string_view app, std::string_view rid);
// A snapshot of the application's record; empty when it has none.
ParamModelStatsType ParamModelGetStats(const ParamModelAppStatsType& model, std::string_view app);
// Every relationship of the application back to zero.
void ParamModelStatsClearAll(ParamModelAppStatsType& model, std::string_view app);

// JSON forms: field names as keys ("App", "ParamStats", "Evaluated",
// "Failed"), empty maps and zero counters left out, map keys ascending.
void AppendParamModelStatsJson(JsonWriter& w, const ParamModelStatsType& stats);
void AppendParamModelAppStatsJson(JsonWriter& w, const ParamModelAppStatsType& model);

}  // namespace dorrik
