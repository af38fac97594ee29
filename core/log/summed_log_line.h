// A log line that outside traffic can repeat without bound (one per bad
// datagram, per refused request, per malformed post) is summed: the first
// occurrence is written at once, the ones that follow within a second are
// only counted, and the next line written says how many it stands for.
// SummedLine (summed_line.h) leaves the writing to its caller; this one
// writes the line itself, keeps the detail of the last occurrence it held
// back, and is flushed by the tick, so that no held occurrence goes unsaid
// when the flood stops.
//
//   static log::SummedLogLine bad(log::Level::Error, "sniffer: bad frame from ");
//   bad.Note(sender);   // "sniffer: bad frame from x" or nothing
//   ...                 // a second later, at the next Note or tick:
//                       // "sniffer: bad frame from y (512 times since the last line)"
//
// Every SummedLogLine is flushed by the main loop's tick and at exit
// (FlushSummedLogLines), so what is held back is said by the next tick even
// when no further occurrence comes. Thread-safe; meant to live as a
// static or a long-lived member.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log/log.h"

namespace dorrik::log {

class SummedLogLine {
 public:
  // With a `unit` ("datagrams"), Note's count is a quantity and every line
  // says it: " (N datagrams since the last line)"; without, the line says
  // " (N times since the last line)" when it stands for more than one.
  SummedLogLine(Level level, std::string prefix, std::string unit = {});
  ~SummedLogLine();
  SummedLogLine(const SummedLogLine&) = delete;
  SummedLogLine& operator=(const SummedLogLine&) = delete;

  // One occurrence; `detail` (already masked where it comes from outside)
  // follows the prefix in the line that says it.
  void Note(std::string_view detail = {}, uint64_t count = 1);
  // Writes the held occurrences when a second has passed since the last
  // line, or at once when `now`.
  void Flush(bool now);

  uint64_t Total() const;

 private:
  void WriteLine(std::string_view detail, uint64_t times);

  const Level level_;
  const std::string prefix_;
  const std::string unit_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  uint64_t held_ = 0;
  uint64_t total_ = 0;
  std::string held_detail_;  // the last held occurrence's
};

// Flushes every SummedLogLine of the process (the tick: now false; the exit:
// now true).
void FlushSummedLogLines(bool now);

}  // namespace dorrik::log
