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
  std::lock_guard g(mu_);
  out.swap(held_);
  count_.store(0, std::memory_order_relaxed);
  open_ = open;
  return out;
}

void ReturnBox::LetGoAll() {
  {
    std::lock_guard g(mu_);
    held_.swap(spare_);  // both keep their room: nothing is allocated here
    count_.store(0, std::memory_order_relaxed);
  }
  spare_.clear();  // the records go here, on the box's thread, after the lock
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
        for (; i < j && box->held_.size() < kHeld; ++i) box->held_.push_back(std::move(spent[i].second));
        box->count_.store(box->held_.size(), std::memory_order_relaxed);
      }
    }
    i = j;  // what did not fit is let go below, after the lock
  }
  spent.clear();
}

}  // namespace dorrik
