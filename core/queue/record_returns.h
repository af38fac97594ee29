// Records handed back to the thread that queued them, to be freed there.
//
// A record is built on a producer's thread, and the heap keeps its blocks
// in that thread's arena. Freed on a connector thread, each block is a
// foreign free: it takes the producer arena's lock, contends with the
// producer's own allocations, and leaves the producer's per-thread cache
// empty, so that its next allocations take that lock too. So the upload
// queue notes, with each record, the box of the thread that added it; a
// connector task that has written a record out gives it back to that box,
// and the producer lets go of what came back as it adds records: one
// record for each it adds. The blocks one record frees then wait in the
// thread's small per-size caches for the next record it builds, which
// takes them back there; a bulk freed at once overflows those caches into
// the heap's shared bins, whose allocations and frees cost several times
// as much (they sort and merge free blocks).
//
//   m.maker = ReturnBox::ForThisThread();    // producer, when queuing
//   ReturnBox::GiveBack(spent);              // connector, per bulk taken
//   maker->LetGo();                          // producer, after queuing
//   maker->LetGoAny();                       // producer, before it waits
//
// A box holds at most kHeld records, those given back and those its
// thread has taken out and not yet let go of together: past that, and for
// a thread that has ended, the connector lets go of them itself. A thread's box is kept when
// the thread ends and serves a later thread, so a pointer to it stays valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dorrik {

struct NormalizedMsgInfo;  // record/normalized_msg_info.h

class ReturnBox {
 public:
  // The most records a box holds for its thread; also what the thread
  // takes back at once, at the least.
  static constexpr size_t kHeld = 64;
  static constexpr size_t kLetGoAt = 16;

  using Spent = std::vector<std::pair<ReturnBox*, std::shared_ptr<const NormalizedMsgInfo>>>;

  // The calling thread's box, made on its first call (or taken over from
  // a thread that ended).
  static ReturnBox* ForThisThread();
  // Gives each record back to its box, one lock per box; empties `spent`.
  // What a box has no room for is let go here. Records without a box are
  // let go here too.
  static void GiveBack(Spent& spent);

  // Run on the box's own thread, once for each record it adds: lets go of
  // one record that came back. What came back is taken out of the box with
  // one lock, once at least kLetGoAt records wait, and let go of one a call.
  void LetGo() {
    if (taken_.empty()) {
      if (count_.load(std::memory_order_relaxed) < kLetGoAt) return;
      Take();
    }
    taken_.pop_back();
    out_.store(taken_.size(), std::memory_order_relaxed);
  }
  // Lets go of whatever came back or was taken out; for a thread about to
  // wait for work, so that what is given back while it waits finds the
  // box's whole room.
  void LetGoAny();
  // Records waiting in the box (for tests).
  size_t Held() const { return count_.load(std::memory_order_relaxed); }
  // Records taken out of the box and not yet let go of (for tests).
  size_t TakenOut() const { return out_.load(std::memory_order_relaxed); }

 private:
  friend struct ReturnBoxOwner;
  // Moves what the box holds to taken_ (empty), with the lock.
  void Take();
  // Takes what the box holds, and what its thread took out, and closes or
  // opens it. On the box's thread.
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> TakeAll(bool open);

  std::mutex mu_;
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> held_;  // guarded by mu_
  // What Take moved out of held_, let go of one at a time; used only by
  // the box's thread.
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> taken_;
  bool open_ = false;              // its thread runs; guarded by mu_
  std::atomic<size_t> count_{0};   // held_.size()
  std::atomic<size_t> out_{0};     // taken_.size(), for the givers' bound
};

}  // namespace dorrik
