#include "core/http/request_budget.h"

#include "core/log/log.h"

namespace dorrik::http {

bool RequestBudget::TryTake(size_t n) {
  const size_t limit = Limit();
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit || used > limit - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void RequestBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

void RequestBudget::NoteRefused(std::string_view label) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  unlogged_.fetch_add(1, std::memory_order_relaxed);
  uint64_t n = 0;
  {
    std::lock_guard g(log_mu_);
    auto now = std::chrono::steady_clock::now();
    if (last_log_ != std::chrono::steady_clock::time_point{} && now - last_log_ < std::chrono::seconds(1)) return;
    n = unlogged_.exchange(0, std::memory_order_relaxed);
    last_log_ = now;
  }
  if (n == 0) return;
  LError(nullptr, label, "request bodies held over their budget of ", static_cast<uint64_t>(Limit()),
         " bytes, refused ", n, " requests; ", Refused(), " refused since start");
}

RequestBudget& SharedRequestBudget() {
  static RequestBudget budget(size_t{256} << 20);
  return budget;
}

void SetSharedRequestBudgetLimit(size_t limit) { SharedRequestBudget().SetLimit(limit); }

bool BudgetHold::GrowTo(size_t bytes) {
  if (bytes <= held_) return true;
  if (!budget_->TryTake(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BudgetHold::Release() {
  if (held_ == 0) return;
  budget_->Give(held_);
  held_ = 0;
}

}  // namespace dorrik::http
