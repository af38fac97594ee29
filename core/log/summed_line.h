// A repeated log line said at most once a second, with the count of the
// events it stands for: the first event is said at once, those within the
// next second are summed into the line of the first event after it.
//
//   SummedLine refused;                                  // one per kind of line
//   if (uint64_t n = refused.Add()) LError(nullptr, "refused ", n, " ...");
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace dorrik {

class SummedLine {
 public:
  // Counts `n` events; answers how many the line should say now, or 0 when
  // a line was said within the last second.
  uint64_t Add(uint64_t n = 1) {
    std::lock_guard g(mu_);
    unsaid_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::seconds(1)) return 0;
    said_ = true;
    last_ = now;
    const uint64_t out = unsaid_;
    unsaid_ = 0;
    return out;
  }

 private:
  std::mutex mu_;
  bool said_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t unsaid_ = 0;
};

}  // namespace dorrik
