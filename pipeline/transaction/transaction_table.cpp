#include "pipeline/transaction/transaction_table.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

#include "core/guard/exception_handler.h"
#include "core/http/headers.h"
#include "core/log/log.h"
#include "core/stats/stats_record.h"
#include "core/stats/transaction_figures.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/sensors/sensor_registry.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;

// Expired contexts the scan takes out of the table per hold of its lock.
constexpr size_t kScanBatch = 64;
// Deletions after which the scan lets other runnable threads of its
// processor go first: a scan lets thousands of held halves go through
// stage 2 at once, and the scheduler would otherwise leave it running for a
// whole time slice (milliseconds) while an in-line check woken on the same
// processor waits for its answer.
constexpr size_t kYieldEvery = 16;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds from `from` to `to`, truncated; never negative.
int64_t WholeSeconds(int64_t from, int64_t to) { return to > from ? (to - from) / kNanosPerSec : 0; }

std::string ApiString(const NormalizedMsgInfo& rec) { return rec.HTTPReq.Method + " " + rec.APIPath; }

void TakeApiConfig(TransactionContext& ctx, const APIConfigItemType& item) {
  ctx.apiid = item.APIID;
  ctx.config.SendCompleteMsg = item.SendCompleteMsg;
  ctx.config.IsAuth = item.IsAuth;
  ctx.config.ModuleRunList = item.ModuleRunList;
}

void SleepMillis(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The key of a context of one record's own: its id, then a number drawn at
// start and a count.
std::string OwnKey(std::string_view id) {
  static const uint64_t drawn = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> count{0};
  char mark[48];
  const int n = std::snprintf(mark, sizeof mark, "#own-%016llx-%llu", static_cast<unsigned long long>(drawn),
                              static_cast<unsigned long long>(count.fetch_add(1, std::memory_order_relaxed)));
  std::string key;
  key.reserve(id.size() + static_cast<size_t>(n));
  key.append(id).append(mark, static_cast<size_t>(n));
  return key;
}

bool SameHost(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && http::EqualsIgnoreCase(AddressHost(a), AddressHost(b));
}

}  // namespace

bool IsUnpairableId(std::string_view id) { return id.empty() || id == "NOT PRESENT" || id == "Not available"; }

TransactionHost TransactionHost::Of(const NormalizedMsgInfo& rec) {
  TransactionHost h;
  const auto& canon = rec.HTTPReq.CannonicalHeaders;
  if (const std::string* v = FirstValue(canon, "Host")) h.host = *v;
  if (const std::string* v = FirstValue(canon, "X-Qz-Original-Host")) h.original = *v;
  return h;
}

bool TransactionHost::AgreesWith(const TransactionHost& o) const {
  if (Empty() || o.Empty()) return true;
  return SameHost(host, o.host) || SameHost(host, o.original) || SameHost(original, o.host) ||
         SameHost(original, o.original);
}

TransactionContext::~TransactionContext() = default;

TransactionTable::TransactionTable() : clock_(SteadyNanos) {}

TransactionTable& Transactions() {
  static TransactionTable table;
  return table;
}

void TransactionTable::SetClockForTest(TransactionClock clock) { clock_ = clock ? std::move(clock) : SteadyNanos; }
int64_t TransactionTable::Now() const { return clock_(); }

void TransactionTable::Reset() {
  std::lock_guard g(mu_);
  list_.clear();
  index_.clear();
  scan_frequency_ = 2;
  TransactionDetails.TransactionListScanFrequency.store(scan_frequency_, std::memory_order_relaxed);
}

void TransactionTable::SetEntryTimeOut(int seconds) {
  TransactionDetails.TransactionEntryTimeOut.store(seconds, std::memory_order_relaxed);
}
void TransactionTable::SetFlushWaitSec(int seconds) {
  TransactionDetails.TransactionFlushWaitSec.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
}
int TransactionTable::FlushWaitSec() const {
  return static_cast<int>(TransactionDetails.TransactionFlushWaitSec.load(std::memory_order_relaxed));
}

void TransactionTable::MarkScannedNow() {
  std::lock_guard g(mu_);
  last_scanned_ = Now();
  TransactionDetails.TransactionListLastScanned.store(WallNanos(), std::memory_order_relaxed);
}

size_t TransactionTable::ActiveCount() const {
  std::lock_guard g(mu_);
  return list_.size();
}

std::shared_ptr<TransactionContext> TransactionTable::initNewTransaction(NormalizedMsgInfo& rec, int64_t now,
                                                                       bool kept) {
  auto ctx = std::make_shared<TransactionContext>();
  ctx->created = now;
  ctx->lastAccessed.store(now, std::memory_order_relaxed);
  ctx->refid = rec.Id;
  ctx->identified_app = rec.IdentifiedApp;
  if (kept) ctx->host = TransactionHost::Of(rec);
  if (!rec.APIPath.empty()) ctx->api_string = ApiString(rec);
  TakeApiConfig(*ctx, apiGetAPIConfig(ctx->api_string, ctx->identified_app));
  return ctx;
}

void populateTransactionInfoInMsg(NormalizedMsgInfo& rec, const TransactionContext& ctx, bool created) {
  if (rec.APIString.empty()) rec.APIString = ctx.api_string;
  if (rec.IdentifiedApp.empty()) rec.IdentifiedApp = ctx.identified_app;
  if (rec.APIID == 0) rec.APIID = ctx.apiid;
  if (!rec.SendCompleteMsg) rec.SendCompleteMsg = ctx.config.SendCompleteMsg;
  if (rec.ModuleRunList == 0) rec.ModuleRunList = ctx.config.ModuleRunList;
  if (created || !ctx.req_msg) return;

  const httpReq& held = ctx.req_msg->HTTPReq;
  if (rec.HTTPReq.Method.empty()) rec.HTTPReq.Method = held.Method;
  if (rec.HTTPReq.Uri.empty()) rec.HTTPReq.Uri = held.Uri;
  if (rec.HTTPReq.Url.empty()) rec.HTTPReq.Url = held.Url;
  if (rec.ValidHTTPResp && !rec.HTTPResp.CannonicalHeaders.contains("Host")) {
    if (auto it = held.CannonicalHeaders.find("Host"); it != held.CannonicalHeaders.end()) {
      rec.HTTPResp.Headers["Host"] = it->second;
      rec.HTTPResp.CannonicalHeaders["Host"] = it->second;
    }
  }
}

std::pair<std::shared_ptr<TransactionContext>, bool> TransactionTable::getTransactionContext(
    NormalizedMsgInfo& rec) {
  const int64_t now = Now();
  if (const auto& path_params = Seams().getAPIPathParams) {
    auto [path, params] = path_params(rec, rec.IdentifiedApp);
    rec.APIPath = std::move(path);
    rec.PathParams = std::move(params);
  } else {
    rec.APIPath.clear();
    rec.PathParams.clear();
  }

  // Merged records carry both halves, and a record without an id has no
  // other half to meet: their contexts are never stored.
  const bool merged = rec.Src_info.Source == PSrcInfo_PSourceType::MERGED_LOG;
  if (merged || IsUnpairableId(rec.Id)) return OwnContext(rec, now, merged);

  std::shared_ptr<TransactionContext> ctx;
  bool created = false;
  {
    std::lock_guard g(mu_);
    if (auto it = index_.find(rec.Id); it != index_.end()) {
      ctx = *it->second;
      ctx->lastAccessed.store(now, std::memory_order_release);
    }
  }
  if (!ctx) {
    // Built outside the table lock, with the list and index entries that
    // store it, so that the lock is held for no allocation; a half of the
    // same transaction may have stored its context meanwhile, and then that
    // one is used (and the unused entries are freed after the lock).
    std::list<std::shared_ptr<TransactionContext>> entry;
    entry.push_back(initNewTransaction(rec, now, true));
    decltype(index_) key;
    auto slot = key.extract(key.emplace(rec.Id, entry.begin()).first);
    // One search of the index: the insertion finds the stored context, if
    // any, and then keeps the node, which goes after the lock.
    decltype(index_)::insert_return_type stored;
    std::lock_guard g(mu_);
    stored = index_.insert(std::move(slot));
    if (!stored.inserted) {
      ctx = *stored.position->second;
      ctx->lastAccessed.store(now, std::memory_order_release);
    } else {
      // The index entry names the element `entry` holds, which stays the
      // same element once moved into the list.
      Inc(TransactionDetails.CreatedTransactions);
      ctx = entry.front();
      list_.splice(list_.end(), entry);
      created = true;
    }
  }
  // Another host's transaction under the same id (a guessed or reused id):
  // this record learns nothing from it and leaves nothing in it. The host
  // is set at creation and never changed, so it is read without the lock.
  if (!created && !ctx->host.AgreesWith(TransactionHost::Of(rec))) {
    LDebug(&rec, "MODULES_IF: transaction ", rec.Id, " belongs to another host; the record runs on its own");
    return OwnContext(rec, now, false);
  }

  // The context's fields are written under its own mutex, never under the
  // table lock, so that a lookup never waits for a busy context while it
  // holds the table.
  std::optional<APIConfigItemType> learned;
  {
    std::lock_guard g(ctx->mu);
    if (!created) {
      if (!rec.IdentifiedApp.empty() && ctx->identified_app.empty()) ctx->identified_app = rec.IdentifiedApp;
      if (!rec.APIPath.empty() && ctx->api_string.empty()) {
        ctx->api_string = ApiString(rec);
        learned = apiGetAPIConfig(ctx->api_string, ctx->identified_app);
        TakeApiConfig(*ctx, *learned);
      }
    }
    populateTransactionInfoInMsg(rec, *ctx, created);
  }

  if (learned) {
    const auto src = rec.Src_info.Source;
    if (learned->DebugReqDelayTimeMilli && src == PSrcInfo_PSourceType::REQUEST_LOG) {
      LError(&rec, "Delaying request for ", learned->DebugReqDelayTimeMilli, " ms");
      SleepMillis(learned->DebugReqDelayTimeMilli);
    }
    if (learned->DebugRespDelayTimeMilli && src == PSrcInfo_PSourceType::RESPONSE_LOG) {
      LError(&rec, "Delaying response for ", learned->DebugRespDelayTimeMilli, " ms");
      SleepMillis(learned->DebugRespDelayTimeMilli);
    }
    if (learned->DebugDelayTimeMilli) {
      LError(&rec, "Debugging: delaying for ", learned->DebugDelayTimeMilli, "ms");
      SleepMillis(learned->DebugDelayTimeMilli);
    }
  }

  if (created) LTrace(&rec, "MODULES_IF: Transaction created for ", rec.APIString);
  else LTrace(&rec, "MODULES_IF: Transaction located so not created for ", rec.APIString);
  return {std::move(ctx), created};
}

std::pair<std::shared_ptr<TransactionContext>, bool> TransactionTable::OwnContext(NormalizedMsgInfo& rec,
                                                                                 int64_t now, bool merged) {
  Inc(TransactionDetails.CreatedTransactions);
  auto ctx = initNewTransaction(rec, now, false);
  if (!merged) {
    ctx->own = true;
    ctx->refid = OwnKey(rec.Id);
  }
  populateTransactionInfoInMsg(rec, *ctx, true);
  LTrace(&rec, "MODULES_IF: Transaction created for ", rec.APIString);
  return {std::move(ctx), true};
}

void TransactionTable::EndOwnTransaction(TransactionContext& ctx) {
  cleanupTransaction(ctx);
  ctx.moduleData.clear();
}

std::shared_ptr<TransactionContext> TransactionTable::getTrasactionNoCreate(const NormalizedMsgInfo& rec) {
  const int64_t now = Now();
  std::lock_guard g(mu_);
  auto it = index_.find(rec.Id);
  if (it == index_.end()) return nullptr;
  (*it->second)->lastAccessed.store(now, std::memory_order_release);
  return *it->second;
}

void TransactionTable::handleTransactionTimeouts() {
  const int64_t now = Now();
  int64_t previous_scan = 0;
  {
    std::lock_guard g(mu_);
    previous_scan = last_scanned_;
    if (WholeSeconds(previous_scan, now) < scan_frequency_) return;
  }
  const int64_t timeout = TransactionDetails.TransactionEntryTimeOut.load(std::memory_order_relaxed);

  // The walk holds the table lock for one batch of contexts at a time: the
  // expired front of a busy table holds thousands of them, and every lookup
  // of an in-line check waits for the table lock. Each batch is deleted
  // before the next is walked, so the next starts again at the front; a
  // context whose deletion was deferred stays there and is stepped over.
  std::vector<std::shared_ptr<TransactionContext>> batch;
  batch.reserve(kScanBatch);
  std::vector<std::shared_ptr<TransactionContext>> deferred;  // kept, so no new context takes its address
  size_t deletions = 0;
  for (bool more = true; more;) {
    more = false;
    batch.clear();
    {
      std::lock_guard g(mu_);
      for (const auto& ctx : list_) {
        if (std::find(deferred.begin(), deferred.end(), ctx) != deferred.end()) continue;
        const int64_t idle = WholeSeconds(ctx->lastAccessed.load(std::memory_order_acquire), now);
        if (idle <= timeout || ctx->state.load(std::memory_order_acquire) == ModuleTransactionState::TransactionInUse)
          break;
        batch.push_back(ctx);
        Inc(TransactionDetails.TimedOutTransactions);
        if (batch.size() == kScanBatch) {
          more = true;
          break;
        }
      }
    }
    for (const auto& ctx : batch) {
      deleteTransactionContext(ctx->refid, "timer");
      if (ctx->state.load(std::memory_order_acquire) != ModuleTransactionState::TransactionCleanedUp)
        deferred.push_back(ctx);
      if (++deletions % kYieldEvery == 0) std::this_thread::yield();
    }
  }

  const int64_t end = Now();
  std::lock_guard g(mu_);
  auto& f = TransactionDetails;
  const int64_t between = WholeSeconds(previous_scan, now);
  if (between > f.LongestTimeBetweenScans.load(std::memory_order_relaxed))
    f.LongestTimeBetweenScans.store(between, std::memory_order_relaxed);
  const int64_t scan_us = end > now ? (end - now) / 1000 : 0;
  if (scan_us > f.LongestTimeToScanMs.load(std::memory_order_relaxed))
    f.LongestTimeToScanMs.store(scan_us, std::memory_order_relaxed);
  last_scanned_ = now;
  f.TransactionListLastScanned.store(WallNanos() - (end - now), std::memory_order_relaxed);
}

void TransactionTable::deleteTransactionContext(const std::string& id, const char* caller) {
  std::shared_ptr<TransactionContext> ctx;
  std::unique_lock<std::mutex> ctx_lock;
  bool busy = false;
  // The context's list and index entries, taken out under the table lock
  // and freed after it.
  std::list<std::shared_ptr<TransactionContext>> gone;
  decltype(index_)::node_type gone_key;
  {
    std::lock_guard g(mu_);
    auto it = index_.find(id);
    if (it != index_.end()) {
      ctx = *it->second;
      // Never wait for a context under the table lock: one whose mutex is
      // held is busy and left for the next scan.
      ctx_lock = std::unique_lock<std::mutex>(ctx->mu, std::try_to_lock);
      if (ctx_lock.owns_lock() &&
          ctx->state.load(std::memory_order_acquire) == ModuleTransactionState::TransactionIdle) {
        gone.splice(gone.end(), list_, it->second);
        gone_key = index_.extract(it);
        Inc(TransactionDetails.DeletedTransactions);
      } else {
        busy = true;
        if (ctx_lock.owns_lock()) ctx_lock.unlock();
      }
    }
  }
  if (!ctx) {
    LError(nullptr, "MODULES_IF: ", caller, "Transaction could not locate to delete: ", id);
    return;
  }
  if (busy) {
    LInfo(nullptr, "MODULES_IF: ", caller, "Transaction deletion deferred: ", id);
    return;
  }
  // Out of the table now; the clean-up (which may run stage 2 on held
  // halves) runs with only the context's mutex held.
  cleanupTransaction(*ctx);
  ctx->moduleData.clear();
  LTrace(nullptr, "MODULES_IF: ", " Transaction deleted:", id);
}

void TransactionTable::cleanupTransaction(TransactionContext& ctx) {
  try {
    ReqMergeTransactionTimingOut(ctx);
  } catch (...) {
    LError(nullptr, "MODULES_IF: releasing held records of ", ctx.refid,
           " failed: ", guard::CurrentExceptionMessage());
  }
  ctx.state.store(ModuleTransactionState::TransactionCleanedUp, std::memory_order_release);
  for (const auto& row : Modules().runOrder) {
    if (row->state() != TargetState::ModuleStateRunning || !row->_cleanup) continue;
    LTrace(nullptr, "id=", ctx.refid, " MODULES_IF: cleaning up ", row->_name);
    std::any* data = nullptr;
    if (auto it = ctx.moduleData.find(row->_name); it != ctx.moduleData.end()) data = &it->second;
    try {
      row->_cleanup(ctx, data);
    } catch (...) {
      row->_handlerExceptions.fetch_add(1, std::memory_order_relaxed);
      LError(nullptr, "MODULES_IF: clean-up of ", row->_name, " failed: ", guard::CurrentExceptionMessage());
    }
  }
}

}  // namespace dorrik
