/*
 * Keeps evaluation counters per application and relationship behind a reader-writer lock.
 * Counting, snapshots and the full JSON output share the lock, while storing or clearing an
 * application's record takes it alone. Counting never creates an entry, so the record must have
 * been built and stored first.
 */
#include "record/param/model_stats.h"

#include <mutex>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// `member` points to one of the counters, so both increment functions share this lookup.
template <class Member>
void IncCounter(ParamModelAppStatsType& model, std::string_view app, std::string_view rid, Member member) {
  // A shared lock is enough: it keeps the map entries in place, and the atomic add lets several
  // threads count at once without losing any.
  std::shared_lock lock(model.Lock);
  auto a = model.App.find(app);
  if (a == model.App.end()) return;
  auto r = a->second.ParamStats.find(rid);
  if (r == a->second.ParamStats.end()) {
    Inc(MetaDataStats.ParamStatsRelationshipDoesntExist);
    return;
  }
  (r->second.*member).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void ParamInitModelStatsEntry(ParamModelStatsType& stats, std::string_view rid) {
  LError(nullptr, "Adding stats entry for rid:", rid);
  stats.ParamStats.insert_or_assign(std::string(rid), ParamStatsType{});
}

void ParamSaveModelStats(ParamModelAppStatsType& model, std::string_view app, ParamModelStatsType stats) {
  // Exclusive, because the assignment frees the earlier record's entries, which a counting thread
  // might otherwise still be using.
  std::unique_lock lock(model.Lock);
  model.App.insert_or_assign(std::string(app), std::move(stats));
}

void ParamModelStatsIncEval(ParamModelAppStatsType& model, std::string_view app, std::string_view rid) {
  IncCounter(model, app, rid, &ParamStatsType::Evaluated);
}

void ParamModelStatsIncFailed(ParamModelAppStatsType& model, std::string_view app, std::string_view rid) {
  IncCounter(model, app, rid, &ParamStatsType::Failed);
}

ParamModelStatsType ParamModelGetStats(const ParamModelAppStatsType& model, std::string_view app) {
  std::shared_lock lock(model.Lock);
  auto a = model.App.find(app);
  // The copy is complete before the lock is released, so the caller can read it without locking.
  return a == model.App.end() ? ParamModelStatsType{} : a->second;
}

void ParamModelStatsClearAll(ParamModelAppStatsType& model, std::string_view app) {
  std::unique_lock lock(model.Lock);
  auto a = model.App.find(app);
  if (a == model.App.end()) return;
  // Only the values are reset. The keys stay, so later counts still find their entries.
  for (auto& [rid, counters] : a->second.ParamStats) counters = ParamStatsType{};
}

// Takes no lock itself: pass a private snapshot, or hold the model's lock as
// AppendParamModelAppStatsJson does.
void AppendParamModelStatsJson(JsonWriter& w, const ParamModelStatsType& stats) {
  w.BeginObject();
  if (!stats.ParamStats.empty()) {
    w.Key("ParamStats");
    w.BeginObject();
    for (const auto& [rid, c] : stats.ParamStats) {
      w.Key(rid);
      w.BeginObject();
      if (uint64_t n = c.Evaluated.load(std::memory_order_relaxed)) w.Member("Evaluated", n);
      if (uint64_t n = c.Failed.load(std::memory_order_relaxed)) w.Member("Failed", n);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void AppendParamModelAppStatsJson(JsonWriter& w, const ParamModelAppStatsType& model) {
  std::shared_lock lock(model.Lock);
  w.BeginObject();
  if (!model.App.empty()) {
    w.Key("App");
    w.BeginObject();
    for (const auto& [app, stats] : model.App) {
      w.Key(app);
      AppendParamModelStatsJson(w, stats);
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace dorrik
