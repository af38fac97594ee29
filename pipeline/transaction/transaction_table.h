// The transaction table: one context per record `Id` while a transaction
// is active. The context carries what the first record of a transaction
// learned (application, API, per-API configuration) to the second,
// serialises the first module phase of the two halves, keeps the vote that
// ended the transaction's processing, and holds the first half until the
// second arrives for the merge. A scan on every tick deletes idle contexts.
//
// The table's counters and scan figures are kept in TransactionDetails,
// where the debug statistics read them.
//
// A record gets a context of its own, which is never stored, when it
// arrives merged (it carries both halves), when it has no id to pair on
// (empty, "NOT PRESENT" or "Not available": unrelated checks without a
// request id would otherwise share one transaction), or when the stored
// context of its id was made by a record of another host. The last two are
// keyed by the id and a mark no sender can foresee (a number drawn at start
// and a count), so that no other record finds what a module keeps under
// the key, and end with the record's first phase (EndOwnTransaction), as if
// the scan had deleted them.
//
// Locking: the table lock guards the list, the index and the statistics.
// It is always taken first; a context's mutex is only ever try-locked while
// the table lock is held, never waited for. Module clean-ups and the
// release of held halves (which may run stage 2) happen after the table
// lock is released, with only the context's mutex held.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sync/adaptive_mutex.h"
#include "core/types/module_action.h"
#include "pipeline/upload/api_config.h"

namespace dorrik {

struct NormalizedMsgInfo;

enum class ModuleTransactionState : uint8_t {
  TransactionIdle = 0,
  TransactionInUse = 1,      // the first phase runs on it
  TransactionCleanedUp = 2,  // deleted
};

struct TransactionConfig {
  bool SendCompleteMsg = false;
  bool IsAuth = false;
  uint64_t ModuleRunList = 0;  // one bit per ModulesID
};

// Monotonic nanoseconds; the table's clock, replaceable in tests.
using TransactionClock = std::function<int64_t()>;

// The host a record names for its transaction: the first canonical
// request "Host" and, where host attribution replaced it, the one it
// replaced ("X-Qz-Original-Host"). Compared without case and port.
struct TransactionHost {
  std::string host;
  std::string original;

  static TransactionHost Of(const NormalizedMsgInfo& rec);
  bool Empty() const { return host.empty() && original.empty(); }
  // True when either names no host, or when they share one.
  bool AgreesWith(const TransactionHost& other) const;
};

// Empty, "NOT PRESENT" or "Not available": the texts the sources put in
// `Id` when the sender gave none. Such records are never paired.
bool IsUnpairableId(std::string_view id);

struct TransactionContext {
  int64_t created = 0;
  // Nanoseconds of the table clock; read by the scan without the
  // context's mutex.
  std::atomic<int64_t> lastAccessed{0};
  std::string refid;
  std::string api_string;  // method, a blank and the API path; empty until known
  uint64_t apiid = 0;
  std::unordered_map<std::string, std::any> moduleData;  // by module row name
  std::atomic<ModuleTransactionState> state{ModuleTransactionState::TransactionIdle};
  std::unique_ptr<NormalizedMsgInfo> req_msg;   // held request half
  std::unique_ptr<NormalizedMsgInfo> resp_msg;  // held response half
  ModuleAction action = ModuleAction::None;     // the stored vote
  std::mutex mu;
  std::string identified_app;
  TransactionConfig config;
  // The host of the record that made a context kept in the table; a record
  // of another host with the same id gets a context of its own. Not taken
  // for a context that is never kept (a merged log's, a half's own), which
  // no other record finds.
  TransactionHost host;
  // A half's context of its own (an id never paired, another host's
  // record): never stored, ended with the half's first phase.
  bool own = false;

  ~TransactionContext();
};

class TransactionTable {
 public:
  TransactionTable();

  // Empties the table and sets the scan interval to 2 seconds.
  void Reset();

  // The first phase's lookup: finds or creates the context of the record's
  // `Id` (or makes one of its own, see above) and fills the record's
  // transaction fields from it. Returns (context, created).
  std::pair<std::shared_ptr<TransactionContext>, bool> getTransactionContext(NormalizedMsgInfo& rec);
  // The stored context of the record's `Id`, or null; never creates one.
  std::shared_ptr<TransactionContext> getTrasactionNoCreate(const NormalizedMsgInfo& rec);

  // The tick's scan: deletes the contexts idle longer than the entry
  // time-out at the front of the list.
  void handleTransactionTimeouts();
  // Deletes one idle context; a busy one is left for the next scan.
  void deleteTransactionContext(const std::string& id, const char* caller);
  // Ends a context of a half's own once its first phase is done: the
  // modules' clean-ups run as at a deletion. The caller holds its mutex.
  void EndOwnTransaction(TransactionContext& ctx);

  void SetEntryTimeOut(int seconds);
  void SetFlushWaitSec(int seconds);
  int FlushWaitSec() const;
  // Set by the start-up just before the main loop.
  void MarkScannedNow();
  // Contexts stored now. The counters are in TransactionDetails
  // (core/stats/transaction_figures.h).
  size_t ActiveCount() const;

  void SetClockForTest(TransactionClock clock);
  int64_t Now() const;

 private:
  std::shared_ptr<TransactionContext> initNewTransaction(NormalizedMsgInfo& rec, int64_t now, bool kept);
  std::pair<std::shared_ptr<TransactionContext>, bool> OwnContext(NormalizedMsgInfo& rec, int64_t now, bool merged);
  void cleanupTransaction(TransactionContext& ctx);

  mutable AdaptiveMutex mu_;  // held for short sections by every check's lookups
  std::list<std::shared_ptr<TransactionContext>> list_;
  std::unordered_map<std::string, std::list<std::shared_ptr<TransactionContext>>::iterator> index_;
  int64_t last_scanned_ = 0;  // table clock; the figures keep the wall time
  int scan_frequency_ = 2;
  TransactionClock clock_;
};

// The table of the process.
TransactionTable& Transactions();

// Fills the record's empty transaction fields from the context; for a
// later half of a transaction whose request is held, also the request
// line and the canonical "Host". The caller holds the context's mutex
// when `created` is false.
void populateTransactionInfoInMsg(NormalizedMsgInfo& rec, const TransactionContext& ctx, bool created);

}  // namespace dorrik
