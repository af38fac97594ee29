// The transaction table's figures as the debug statistics show them. The
// table itself (its lock, list and index) belongs to the pipeline, which
// writes these under its table lock; they are atomics so that the dump can
// read them without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace dorrik {

struct TransactionFiguresType {
  std::atomic<int64_t> TransactionListLastScanned{0};  // unix nanoseconds, 0 = never
  std::atomic<uint64_t> CreatedTransactions{0};
  std::atomic<uint64_t> DeletedTransactions{0};
  std::atomic<uint64_t> TimedOutTransactions{0};
  std::atomic<int64_t> TransactionListScanFrequency{0};
  std::atomic<int64_t> TransactionEntryTimeOut{0};
  std::atomic<int64_t> LongestTimeBetweenScans{0};
  std::atomic<int64_t> LongestTimeToScanMs{0};
  std::atomic<int64_t> TransactionFlushWaitSec{0};

  // The time is always written (the zero time as "0001-01-01T00:00:00Z");
  // the numbers are left out when zero.
  void AppendJson(std::string& out) const;
};

inline TransactionFiguresType TransactionDetails;

}  // namespace dorrik
