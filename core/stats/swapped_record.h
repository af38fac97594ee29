// A record that is "replaced by a new one" on reset, without a lock on the
// counting path.
//
// Two instances live for the life of the process; one is current. A reset
// zeroes the other one and publishes it with one atomic store. A task that
// loaded the old pointer just before the swap finishes its increment on the
// old instance, which stays valid (it is only reused, zeroed again, at the
// next reset): such an increment is lost, never torn.
#pragma once

#include <atomic>

namespace dorrik::stats {

template <class Record>
class SwappedRecord {
 public:
  Record& Current() { return *current_.load(std::memory_order_acquire); }
  const Record& Current() const { return *current_.load(std::memory_order_acquire); }

  // Publishes a zeroed record. Resets are serialised by the caller.
  void Replace() {
    Record* next = current_.load(std::memory_order_relaxed) == &a_ ? &b_ : &a_;
    next->Clear();
    current_.store(next, std::memory_order_release);
  }

 private:
  Record a_;
  Record b_;
  std::atomic<Record*> current_{&a_};
};

}  // namespace dorrik::stats
