#include "core/queue/record_returns.h"

#include <algorithm>

namespace dorrik {
namespace {

// Boxes are never freed: a queued record may still point to the box of a
// thread that has ended. A new thread takes over a box left by an ended
// one, so there are never more boxes than producer threads alive at once.
std::mutex g_boxes_mu;
std::vector<ReturnBox*>& FreeBoxes() {
  static auto* free = new std::vector<ReturnBox*>();
  return *free;
}

}  // namespace

// Opens its thread's box on first use and, when the thread ends, lets go
// of what the box holds and leaves it to a later thread.
struct ReturnBoxOwner {
  ReturnBox* box = nullptr;
  ReturnBox* Get() {
    if (box) return box;
    {
      std::lock_guard g(g_boxes_mu);
      auto& free = FreeBoxes();
      if (!free.empty()) {
        box = free.back();
        free.pop_back();
      }
    }
    if (!box) box = new ReturnBox();  // kept for the process's life (see FreeBoxes)
    box->TakeAll(true);
    return box;
  }
  ~ReturnBoxOwner() {
    if (!box) return;
    box->TakeAll(false);  // the records go as this goes out of scope
    std::lock_guard g(g_boxes_mu);
    FreeBoxes().push_back(box);
  }
};

ReturnBox* ReturnBox::ForThisThread() {
  thread_local ReturnBoxOwner owner;
  return owner.Get();
}

std::vector<std::shared_ptr<const NormalizedMsgInfo>> ReturnBox::TakeAll(bool open) {
  std::vector<std::shared_ptr<const NormalizedMsgInfo>> out;
  out.swap(taken_);
  out_.store(0, std::memory_order_relaxed);
  std::lock_guard g(mu_);
  for (auto& r : held_) out.push_back(std::move(r));
  held_.clear();
  count_.store(0, std::memory_order_relaxed);
  open_ = open;
  return out;
}

void ReturnBox::Take() {
  std::lock_guard g(mu_);
  held_.swap(taken_);  // both keep their room: nothing is allocated here
  count_.store(0, std::memory_order_relaxed);
  out_.store(taken_.size(), std::memory_order_relaxed);  // under the lock, where givers read it
}

void ReturnBox::LetGoAny() {
  taken_.clear();  // the records go here, on the box's thread
  out_.store(0, std::memory_order_relaxed);
  if (count_.load(std::memory_order_relaxed) == 0) return;
  Take();
  taken_.clear();  // after the lock
  out_.store(0, std::memory_order_relaxed);
}

void ReturnBox::GiveBack(Spent& spent) {
  // Grouped by box, so each box's lock is taken once.
  std::stable_sort(spent.begin(), spent.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < spent.size();) {
    ReturnBox* box = spent[i].first;
    size_t j = i;
    while (j < spent.size() && spent[j].first == box) ++j;
    if (box) {
      std::lock_guard g(box->mu_);
      if (box->open_) {
        // What the box's thread took out and has not let go of yet counts
        // against the room (read once: until this lock is let go it can
        // only fall).
        const size_t out = box->out_.load(std::memory_order_relaxed);
        for (; i < j && box->held_.size() + out < kHeld; ++i) box->held_.push_back(std::move(spent[i].second));
        box->count_.store(box->held_.size(), std::memory_order_relaxed);
      }
    }
    i = j;  // what did not fit is let go below, after the lock
  }
  spent.clear();
}

}  // namespace dorrik
