/*
 * Writes the transaction figures as one JSON object, loading each atomic separately, so a dump
 * made during an update can mix older and newer values.
 */
#include "core/stats/transaction_figures.h"

#include "core/log/log.h"
#include "core/stats/stats_record.h"

namespace dorrik {

void TransactionFiguresType::AppendJson(std::string& out) const {
  auto v = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  stats::ObjectWriter w(out);
  std::string& o = w.Key("ListLastScanned");
  // Loaded once, so the zero test and the formatting below work on the same value; the quotes are
  // appended by hand around it.
  int64_t t = v(TransactionListLastScanned);
  o.push_back('"');
  o.append(t == 0 ? std::string("0001-01-01T00:00:00Z") : log::FormatTimeNanos(t));
  o.push_back('"');
  w.Number("Created", v(CreatedTransactions));
  w.Number("Deleted", v(DeletedTransactions));
  w.Number("TimedOut", v(TimedOutTransactions));
  w.Number("ListScanFrequency", v(TransactionListScanFrequency));
  w.Number("EntryTimeOut", v(TransactionEntryTimeOut));
  w.Number("LongestTimeBetweenScansSecs", v(LongestTimeBetweenScans));
  w.Number("LongestTimeToScanMicroSecs", v(LongestTimeToScanMs));
  w.Number("TransactionFlushWaitSec", v(TransactionFlushWaitSec));
  w.Close();
}

}  // namespace dorrik
