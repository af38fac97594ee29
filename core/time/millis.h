// Milliseconds from outside (request headers, log fields) as the record's
// times and durations.
//
//   rec.SessionStats.StartTime = MillisToTime(ParseDecimal(header));
//   rec.SessionStats.TimeToLastDownstreamTxByte = MillisBetween(t0, t1);
//
// The record's clock counts nanoseconds in 64 bits, about 292 years either
// side of 1970. Every intake converts through here, so that a value beyond
// that range is clamped to it instead of overflowing into another date or
// a negative duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace dorrik {

inline constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;

// `ms` held within [-kMaxMillis, kMaxMillis].
int64_t ClampMillis(int64_t ms);
// An unsigned count held at kMaxMillis.
int64_t ClampUnsignedMillis(uint64_t ms);
// Milliseconds since the epoch as a time point.
std::chrono::system_clock::time_point MillisToTime(int64_t ms);
// to_ms - from_ms as a duration, clamped the same way (no overflow).
std::chrono::nanoseconds MillisBetween(int64_t from_ms, int64_t to_ms);
// A duration that cannot be negative: below zero it is zero.
std::chrono::nanoseconds NonNegativeMillis(int64_t ms);

}  // namespace dorrik
