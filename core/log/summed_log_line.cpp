/*
 * Writes a repeated log line at most once per interval and adds up what happens in between. Note
 * writes or holds an occurrence, and Flush writes what is held when no further one comes. Objects
 * register themselves when built, which lets FlushSummedLogLines reach them.
 */
#include "core/log/summed_log_line.h"

#include <algorithm>
#include <vector>

namespace dorrik::log {
namespace {

// Built on first use, so a static SummedLogLine in any file can register during start-up.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<SummedLogLine*>& Registry() {
  static std::vector<SummedLogLine*> lines;
  return lines;
}

constexpr auto kInterval = std::chrono::seconds(1);

}  // namespace

SummedLogLine::SummedLogLine(Level level, std::string prefix, std::string unit)
    : level_(level), prefix_(std::move(prefix)), unit_(std::move(unit)) {
  std::lock_guard g(RegistryMutex());
  Registry().push_back(this);
}

SummedLogLine::~SummedLogLine() {
  std::lock_guard g(RegistryMutex());
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void SummedLogLine::Note(std::string_view detail, uint64_t count) {
  if (count == 0) return;
  const auto now = std::chrono::steady_clock::now();
  uint64_t times = 0;
  {
    std::lock_guard g(mu_);
    total_ += count;
    // An epoch last_ means no line yet, so the first occurrence is not held.
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < kInterval) {
      held_ += count;
      held_detail_.assign(detail);
      return;
    }
    times = held_ + count;
    held_ = 0;
    last_ = now;
  }
  // Called after mu_ is released, so a slow write does not block other counters.
  WriteLine(detail, times);
}

void SummedLogLine::Flush(bool now) {
  const auto t = std::chrono::steady_clock::now();
  uint64_t times = 0;
  std::string detail;
  {
    std::lock_guard g(mu_);
    if (held_ == 0) return;
    if (!now && t - last_ < kInterval) return;
    times = held_;
    held_ = 0;
    last_ = t;
    detail.swap(held_detail_);
  }
  WriteLine(detail, times);
}

uint64_t SummedLogLine::Total() const {
  std::lock_guard g(mu_);
  return total_;
}

void SummedLogLine::WriteLine(std::string_view detail, uint64_t times) {
  if (!Enabled(level_)) return;
  std::string line = prefix_;
  line.append(detail);
  if (!unit_.empty() || times > 1) {
    line += " (";
    line += std::to_string(times);
    line += ' ';
    line += unit_.empty() ? "times" : unit_;
    line += " since the last line)";
  }
  Write(level_, Tag{}, line);
}

void FlushSummedLogLines(bool now) {
  // Held throughout, so a destructor waits and no line vanishes during its flush.
  std::lock_guard g(RegistryMutex());
  for (SummedLogLine* l : Registry()) l->Flush(now);
}

}  // namespace dorrik::log
