// Records handed back to the thread that queued them, to be freed there.
//
// A record is built on a producer's thread, and the heap keeps its blocks
// in that thread's arena. Freed on a connector thread, each block is a
// foreign free: it takes the producer arena's lock, contends with the
// producer's own allocations, and leaves the producer's per-thread cache
// empty, so that its next allocations take that lock too. So the upload
// queue notes, with each record, the box of the thread that added it; a
// connector task that has written a record out gives it back to that box,
// and the producer lets go of what came back the next time it adds a
// record.
//
//   m.maker = ReturnBox::ForThisThread();    // producer, when queuing
//   ReturnBox::GiveBack(spent);              // connector, per bulk taken
//   maker->LetGo();                          // producer, after queuing
//   maker->LetGoAny();                       // producer, before it waits
//
// A box holds at most kHeld records: past that, and for a thread that has
// ended, the connector lets go of them itself. A thread's box is kept when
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

  // Run on the box's own thread: lets go of what came back once at least
  // kLetGoAt records wait, so the lock is taken once for many.
  void LetGo() {
    if (count_.load(std::memory_order_relaxed) >= kLetGoAt) LetGoAll();
  }
  // Lets go of whatever came back; for a thread about to wait for work, so
  // that what is given back while it waits finds the box's whole room.
  void LetGoAny() {
    if (count_.load(std::memory_order_relaxed) > 0) LetGoAll();
  }
  // Records waiting in the box (for tests).
  size_t Held() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend struct ReturnBoxOwner;
  void LetGoAll();
  // Takes what the box holds and closes or opens it; under mu_.
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> TakeAll(bool open);

  std::mutex mu_;
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> held_;  // guarded by mu_
  // What LetGoAll takes out of held_, used only by the box's thread.
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> spare_;
  bool open_ = false;                                           // its thread runs; guarded by mu_
  std::atomic<size_t> count_{0};                                // held_.size()
};

}  // namespace dorrik
