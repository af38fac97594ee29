/*
 * Clears and prints the merge counters by expanding the field list macro; the hold-time bands are
 * an array outside that list and need their own loops.
 */
#include "core/stats/merge_stats.h"

namespace dorrik {

void RRMergeStatsType::Clear() {
  DORRIK_RR_MERGE_STATS_FIELDS(DORRIK_STATS_CLEAR_F_, DORRIK_STATS_CLEAR_K_, DORRIK_STATS_CLEAR_F_)
  for (auto& band : MergeHoldTimes) band.store(0, std::memory_order_relaxed);
}

void RRMergeStatsType::AppendJson(std::string& out) const {
  stats::ObjectWriter w(out);
  DORRIK_RR_MERGE_STATS_FIELDS(DORRIK_STATS_JSON_F_, DORRIK_STATS_JSON_K_, DORRIK_STATS_JSON_F_)
  uint64_t bands[kMergeHoldTimeBands];
  // The bands are copied once, so the zero test and the printed list agree even while other
  // threads count.
  bool any = false;
  for (size_t i = 0; i < kMergeHoldTimeBands; ++i) {
    bands[i] = MergeHoldTimes[i].load(std::memory_order_relaxed);
    any = any || bands[i] != 0;
  }
  if (any) {
    std::string& o = w.Key("MergeHoldTimes");
    o.push_back('[');
    for (size_t i = 0; i < kMergeHoldTimeBands; ++i) {
      if (i) o.push_back(',');
      text::AppendText(o, bands[i]);
    }
    o.push_back(']');
  }
  w.Close();
}

}  // namespace dorrik
