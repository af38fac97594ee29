// The alert hold queue: records whose alerts are not settled yet wait here
// for the alert hold time before they go on to stage 2.
//
// A module that cannot decide an alert when the record passes notes it as
// pending in the record's `AlertDebounceCollection` (policy rule id -> list
// of pending data). The pipeline hands such a record to
// `AlertDebounceEnqueue` instead of stage 2. Each timer tick calls
// `TraverseHoldQueue`, which releases every record that is due: for each
// rule id with pending data it calls the handler registered for that rule
// id (which settles the alerts on the record and may remove its rule id),
// then hands the record to stage 2 through the hand-off that the pipeline
// set with `SetHoldQueueStage2`.
//
// The record type belongs to the record layer above; this layer only holds
// it. The queue works on any record type with a member
// `AlertDebounceCollection`, a map from uint64_t rule ids to lists, and
// defaults to the traffic record `NormalizedMsgInfo`, so the pipeline writes
// plain `AlertDebounceEnqueue(std::move(rec))` and `TraverseHoldQueue()`.
// There is one queue, one registry and one hand-off per record type.
//
// Times are on the steady clock, so a step of the wall clock neither holds
// a record longer nor releases it early.
//
// Concurrency: enqueues come from any task; the scan runs on the timer task
// and holds the queue's write lock for the whole scan, handler calls and
// stage-2 hand-offs included, so the order of release is the queue order.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/config/global_config.h"
#include "core/log/log.h"

namespace dorrik {

struct NormalizedMsgInfo;  // the traffic record (record layer)

namespace holdqueue {

using Clock = std::chrono::steady_clock;

template <class Record>
using AlertDebounceCollectionOf = std::remove_cvref_t<decltype(std::declval<Record&>().AlertDebounceCollection)>;

// Settles the pending alerts of one rule id on a record: (record, policy
// rule id, the rule id's pending list). The list is the handler's own copy:
// the handler may remove its rule id from the record meanwhile.
template <class Record>
using AlertDebounceFuncType =
    std::function<void(Record&, uint64_t, const typename AlertDebounceCollectionOf<Record>::mapped_type&)>;

// The handlers by policy rule id.
template <class Record>
class AlertDebounceHandlerType {
 public:
  using Func = AlertDebounceFuncType<Record>;

  // Sets the handler of `rule_id`, replacing an earlier one.
  void Register(uint64_t rule_id, Func handler) {
    std::unique_lock lock(Lock);
    Handlers[rule_id] = std::move(handler);
  }
  // The handler of `rule_id`, or an empty function.
  Func Find(uint64_t rule_id) const {
    std::shared_lock lock(Lock);
    auto it = Handlers.find(rule_id);
    return it == Handlers.end() ? Func{} : it->second;
  }
  std::vector<uint64_t> RuleIds() const {
    std::shared_lock lock(Lock);
    std::vector<uint64_t> ids;
    ids.reserve(Handlers.size());
    for (const auto& [id, h] : Handlers) ids.push_back(id);
    return ids;
  }

  mutable std::shared_mutex Lock;
  std::map<uint64_t, Func> Handlers;
};

template <class Record>
struct HoldQueueEntryType {
  Clock::time_point ExpectedDequeueTime;
  std::unique_ptr<Record> NormalizedMsg;
  // The held record's own collection (not a copy).
  AlertDebounceCollectionOf<Record>* AlertsDebounceCollection = nullptr;
};

template <class Record>
class HoldQueueType {
 public:
  using Entry = HoldQueueEntryType<Record>;
  using Stage2 = std::function<void(std::unique_ptr<Record>)>;

  explicit HoldQueueType(Clock::time_point created = Clock::now()) : LastScannedTime(created) {}

  // Holds `rec` until `now + hold`.
  void Enqueue(std::unique_ptr<Record> rec, std::chrono::milliseconds hold, Clock::time_point now = Clock::now()) {
    if (!rec) return;
    Entry e{now + hold, std::move(rec), nullptr};
    e.AlertsDebounceCollection = &e.NormalizedMsg->AlertDebounceCollection;
    if (log::Enabled(log::Level::Trace)) {
      if constexpr (requires { e.NormalizedMsg->Id; e.NormalizedMsg->SessionKey; }) {
        LTrace(e.NormalizedMsg.get(), "AlertDebounceEnqueue called: ", EntryText(e, now));
      } else {
        LTrace(nullptr, "AlertDebounceEnqueue called: ", EntryText(e, now));
      }
    }
    std::unique_lock lock(Lock);
    Queue.push_back(std::move(e));
  }

  // Releases every entry due before the time `clock` gives (read anew for
  // each entry), in queue order, unless the last scan was less than
  // ScanFreqConfigMilli ago. Entries handed to an empty `stage2` are dropped.
  template <class ClockFn = Clock::time_point (*)()>
  void Traverse(const AlertDebounceHandlerType<Record>& registry, const Stage2& stage2,
                ClockFn clock = &Clock::now) {
    Clock::time_point started = clock();
    std::unique_lock lock(Lock);
    if (started - LastScannedTime < std::chrono::milliseconds(ScanFreqConfigMilli)) return;
    for (auto it = Queue.begin(); it != Queue.end();) {
      if (!(it->ExpectedDequeueTime < clock())) {
        ++it;
        continue;
      }
      Release(*it, registry);
      std::unique_ptr<Record> rec = std::move(it->NormalizedMsg);
      it = Queue.erase(it);
      if (stage2) stage2(std::move(rec));
    }
    LastScannedTime = started;
  }

  size_t Size() const {
    std::shared_lock lock(Lock);
    return Queue.size();
  }

  mutable std::shared_mutex Lock;
  std::list<Entry> Queue;
  Clock::time_point LastScannedTime;
  int64_t ScanFreqConfigMilli = 1000;

 private:
  // Calls the handler of every rule id the collection holds now; a handler
  // may change the collection, so the ids and lists are taken first.
  static void Release(Entry& e, const AlertDebounceHandlerType<Record>& registry) {
    if (!e.AlertsDebounceCollection) return;
    std::vector<std::pair<uint64_t, typename AlertDebounceCollectionOf<Record>::mapped_type>> pending(
        e.AlertsDebounceCollection->begin(), e.AlertsDebounceCollection->end());
    for (auto& [rule_id, list] : pending) {
      if (auto handler = registry.Find(rule_id)) handler(*e.NormalizedMsg, rule_id, list);
    }
  }

  static std::string EntryText(const Entry& e, Clock::time_point now) {
    auto wall = std::chrono::system_clock::now() + (e.ExpectedDequeueTime - now);
    std::string s = "{ExpectedDequeueTime:";
    s += log::FormatTimeNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count());
    s += " AlertNormalizedMsg:";
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(e.NormalizedMsg.get()));
    s += addr;
    s += " AlertsDebounceCollection:map[";
    bool first = true;
    for (const auto& [id, list] : *e.AlertsDebounceCollection) {
      if (!first) s += ' ';
      first = false;
      s += text::Print(id, ":", list.size(), " pending");
    }
    s += "]}";
    return s;
  }
};

// The process-wide instances, one per record type.
template <class Record = NormalizedMsgInfo>
HoldQueueType<Record>& HoldQueue() {
  static HoldQueueType<Record> q;
  return q;
}

template <class Record = NormalizedMsgInfo>
AlertDebounceHandlerType<Record>& AlertDebounceRegistry() {
  static AlertDebounceHandlerType<Record> r;
  return r;
}

template <class Record = NormalizedMsgInfo>
typename HoldQueueType<Record>::Stage2& HoldQueueStage2() {
  static typename HoldQueueType<Record>::Stage2 s;
  return s;
}

// The pipeline sets its stage 2 (`prepare_stage2_processing`) once at start,
// before the first tick.
template <class Record = NormalizedMsgInfo>
void SetHoldQueueStage2(typename HoldQueueType<Record>::Stage2 stage2) {
  HoldQueueStage2<Record>() = std::move(stage2);
}

template <class Record = NormalizedMsgInfo>
void AlertDebounceHandlerRegister(uint64_t rule_id, std::type_identity_t<AlertDebounceFuncType<Record>> handler) {
  AlertDebounceRegistry<Record>().Register(rule_id, std::move(handler));
}

// Holds the record for the global configuration's alert hold time.
template <class Record>
void AlertDebounceEnqueue(std::unique_ptr<Record> rec) {
  auto cfg = GetGlobalConfig();
  int64_t hold_ms = cfg ? cfg->AlertHoldTimeMilliseconds : 2000;
  HoldQueue<Record>().Enqueue(std::move(rec), std::chrono::milliseconds(hold_ms));
}

// One release pass; called on every timer tick after the modules' timers.
template <class Record = NormalizedMsgInfo>
void TraverseHoldQueue() {
  HoldQueue<Record>().Traverse(AlertDebounceRegistry<Record>(), HoldQueueStage2<Record>());
}

}  // namespace holdqueue
}  // namespace dorrik
