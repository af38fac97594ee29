// Counters of the request and response merge. Replaced by a fresh record on
// each reset of the debug statistics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/stats/stats_record.h"
#include "core/stats/swapped_record.h"

namespace dorrik {

#define DORRIK_RR_MERGE_STATS_FIELDS(F, K, U) \
  F(Held)                                     \
  F(RequestHeld)                              \
  F(ResponseHeld)                             \
  F(Merged)                                   \
  F(MergedSkipped)                            \
  F(RequestTransactionMissing)                \
  F(ResponseTransactionMissing)               \
  F(UnexpectedState)                          \
  F(RequestTransactionTimedOut)               \
  F(ResponseTransactionTimedOut)              \
  F(MergedMsgSkipped)                         \
  K(MergHoldTimeTooLarge, "MergeHoldTimeTooLarge") \
  F(HostMismatch) /* halves of one id but another host, passed on alone */

// Number of hold-time bands of the merge.
inline constexpr size_t kMergeHoldTimeBands = 6;

struct RRMergeStatsType {
  DORRIK_RR_MERGE_STATS_FIELDS(DORRIK_STATS_DECL_F_, DORRIK_STATS_DECL_K_, DORRIK_STATS_DECL_U_)
  std::array<std::atomic<uint64_t>, kMergeHoldTimeBands> MergeHoldTimes{};

  void Clear();
  // The band list is written whole, after the counters, unless all six
  // bands are zero: an untouched record is "{}" like every other record.
  void AppendJson(std::string& out) const;
  template <class Fn>
  void ForEachField(Fn&& fn) {
    DORRIK_RR_MERGE_STATS_FIELDS(DORRIK_STATS_VISIT_F_, DORRIK_STATS_VISIT_K_, DORRIK_STATS_VISIT_F_)
  }
};

namespace stats_detail {
inline stats::SwappedRecord<RRMergeStatsType> g_merge_stats;
}

// The current merge record; count on the reference at once, don't keep it.
inline RRMergeStatsType& RequestResponseMergeStats() { return stats_detail::g_merge_stats.Current(); }

}  // namespace dorrik
