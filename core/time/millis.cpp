/*
 * Turns millisecond counts into nanosecond-based times and durations, clamping before the
 * conversion: kMaxMillis is the largest count whose product with 1000000 still fits int64_t.
 */
#include "core/time/millis.h"

#include <algorithm>

namespace dorrik {

int64_t ClampMillis(int64_t ms) { return std::clamp(ms, -kMaxMillis, kMaxMillis); }

int64_t ClampUnsignedMillis(uint64_t ms) {
  return static_cast<int64_t>(std::min(ms, static_cast<uint64_t>(kMaxMillis)));
}

std::chrono::system_clock::time_point MillisToTime(int64_t ms) {
  ms = ClampMillis(ms);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000)));
}

std::chrono::nanoseconds MillisBetween(int64_t from_ms, int64_t to_ms) {
  int64_t d = 0;
  // The builtin answers true when the difference overflows; the order of the operands then gives
  // its sign, so from INT64_MIN to 1 becomes kMaxMillis.
  if (__builtin_sub_overflow(to_ms, from_ms, &d)) d = to_ms < from_ms ? -kMaxMillis : kMaxMillis;
  return std::chrono::milliseconds(ClampMillis(d));
}

std::chrono::nanoseconds NonNegativeMillis(int64_t ms) {
  return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kMaxMillis));
}

}  // namespace dorrik
