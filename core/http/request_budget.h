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
//   RequestBudget& b = SharedRequestBudget();
//   BudgetHold hold(&b);
//   if (!hold.GrowTo(content_length)) { /* refuse */ }
//   ...                                // read the body
//   hold.Release();                    // the handler owns it now
//
// Thread-safe; a BudgetHold belongs to one connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace dorrik::http {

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
  void NoteRefused(std::string_view label);

  void SetLimit(size_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  size_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> limit_;
  std::atomic<size_t> used_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> unlogged_{0};
  std::mutex log_mu_;
  std::chrono::steady_clock::time_point last_log_{};
};

// The process's budget, which every listener uses unless its options name
// another. 256 MiB until SetSharedRequestBudgetLimit says otherwise.
RequestBudget& SharedRequestBudget();
void SetSharedRequestBudgetLimit(size_t limit);

// The part of a budget that one request body holds; gives it back when
// released or destroyed.
class BudgetHold {
 public:
  explicit BudgetHold(RequestBudget* budget) : budget_(budget) {}
  ~BudgetHold() { Release(); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

  // Holds at least `bytes` in all; false (holding what it held) when the
  // rest does not fit.
  bool GrowTo(size_t bytes);
  void Release();
  size_t Held() const { return held_; }

 private:
  RequestBudget* budget_;
  size_t held_ = 0;
};

}  // namespace dorrik::http
