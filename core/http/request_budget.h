// One budget for the request bodies that the listeners hold while they
// read them, summed over every connection of every listener, so that many
// large or slow bodies at once cannot grow memory without bound.
//
// A body takes its share before it is read (its whole declared length, or
// each piece as it comes when the length is not declared) and gives it back
// once the handler has it or the request is given up. A request that finds
// no room is refused (503) and counted; the refusals are logged at error
// level, at most one line a second with their count.
//
// So that one client cannot take the whole budget, the bodies of one
// connection and those of one peer (its address, over every listener of
// the budget) have ceilings well below it: by default a sixteenth and a
// quarter of the budget. A body is never refused for a ceiling while it is
// the only one its connection (or its peer) holds: a single body as large
// as its listener allows still goes through when the budget has room.
//
//   RequestBudget& b = SharedRequestBudget();
//   BudgetShare conn(&b, peer_address);  // one per connection
//   BudgetHold hold(&conn);              // one per body
//   if (!hold.GrowTo(content_length)) { b.NoteRefused(label, hold.Refusal()); ... }
//   ...                                  // read the body
//   hold.Release();                      // the handler owns it now
//
// A BudgetHold made on the budget itself (no share) is held to the budget
// alone. The budget is thread-safe; a BudgetShare and its holds belong to
// one connection and are used on its thread only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/sync/adaptive_mutex.h"

namespace dorrik::http {

// Why a body found no room.
enum class BudgetRefusal { kNone, kBudget, kConnection, kPeer };

class RequestBudget {
 public:
  explicit RequestBudget(size_t limit) : limit_(limit) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes `n` bytes when they fit under the limit; false otherwise.
  bool TryTake(size_t n);
  void Give(size_t n);

  // Counts one refused request and logs the refusals (`label` names the
  // listener), at most one line a second.
  void NoteRefused(std::string_view label, BudgetRefusal why = BudgetRefusal::kBudget);

  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  // The ceilings of one peer's and one connection's bodies; 0 stands for
  // the default share of the limit.
  void SetCeilings(size_t per_peer, size_t per_connection) {
    peer_ceiling_.store(per_peer, std::memory_order_relaxed);
    connection_ceiling_.store(per_connection, std::memory_order_relaxed);
  }
  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t PeerCeiling() const;
  size_t ConnectionCeiling() const;
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  // What the bodies of one peer hold now.
  size_t PeerInUse(std::string_view peer);
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  friend class BudgetHold;
  friend class BudgetShare;

  // What one peer's bodies hold. Its connections' shares keep it, so that
  // a body takes and gives back under this entry's own short lock, without
  // a look-up: every body of a sidecar's gateway comes from one peer, read
  // by every I/O thread at once.
  struct PeerHeld {
    AdaptiveMutex mu;
    size_t held = 0;    // under mu
    size_t shares = 0;  // under the shard's lock
  };
  // Takes `n` more bytes for a body of `peer` that holds `own` already.
  BudgetRefusal TakeForPeer(PeerHeld& peer, size_t n, size_t own);
  void GiveForPeer(PeerHeld& peer, size_t n);
  PeerHeld& JoinPeer(const std::string& peer);
  void LeavePeer(const std::string& peer, PeerHeld& held);

  // The peers with a connection, in shards so that connections of
  // different peers seldom wait on one lock as they come and go. A peer is
  // in its map only while it has a share: the maps are as large as the
  // connections.
  struct PeerShard {
    std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<PeerHeld>> peers;
  };
  PeerShard& ShardOf(std::string_view peer);

  std::atomic<size_t> limit_;
  std::atomic<size_t> peer_ceiling_{0};
  std::atomic<size_t> connection_ceiling_{0};
  std::atomic<size_t> used_{0};
  std::array<PeerShard, 16> peers_;
  std::atomic<uint64_t> refused_{0};
  std::array<std::atomic<uint64_t>, 4> unlogged_{};  // by BudgetRefusal
  std::mutex log_mu_;
  std::chrono::steady_clock::time_point last_log_{};
};

// The process's budget, which every listener uses unless its options name
// another. 256 MiB until SetSharedRequestBudgetLimit says otherwise, with
// the default ceilings until SetSharedRequestBudgetCeilings does.
RequestBudget& SharedRequestBudget();
void SetSharedRequestBudgetLimit(size_t limit);
void SetSharedRequestBudgetCeilings(size_t per_peer, size_t per_connection);

// What the bodies of one connection hold of a budget, for its ceiling and
// its peer's. Outlives the holds made on it, and is outlived by its budget.
class BudgetShare {
 public:
  BudgetShare(RequestBudget* budget, std::string peer)
      : budget_(budget), peer_(std::move(peer)), peer_held_(&budget_->JoinPeer(peer_)) {}
  ~BudgetShare() { budget_->LeavePeer(peer_, *peer_held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  RequestBudget& Budget() const { return *budget_; }
  size_t Held() const { return held_; }

 private:
  friend class BudgetHold;
  RequestBudget* budget_;
  std::string peer_;
  RequestBudget::PeerHeld* peer_held_;
  size_t held_ = 0;
};

// The part of a budget that one request body holds; gives it back when
// released or destroyed.
class BudgetHold {
 public:
  explicit BudgetHold(RequestBudget* budget) : budget_(budget) {}
  explicit BudgetHold(BudgetShare* share) : budget_(share->budget_), share_(share) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds at least `bytes` in all; false (holding what it held) when the
  // rest does not fit, with the reason in Refusal().
  bool GrowTo(size_t bytes);
  void Release();
  size_t Held() const { return held_; }
  BudgetRefusal Refusal() const { return refusal_; }

 private:
  RequestBudget* budget_;
  BudgetShare* share_ = nullptr;
  size_t held_ = 0;
  BudgetRefusal refusal_ = BudgetRefusal::kNone;
};

}  // namespace dorrik::http
