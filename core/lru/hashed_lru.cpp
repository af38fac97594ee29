/*
 * Holds the parts of the bucket list that do not depend on its object type: the bucket choice,
 * line output, address text and the counters as JSON.
 */
#include "core/lru/hashed_lru.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace dorrik::lru {

int GetHashedKey(TimePoint t, TimePoint now) {
  double minutes = std::chrono::duration<double, std::ratio<60>>(t - now).count();
  // Five minutes give 2.5 steps and so bucket 2. The limits are applied before the cast, since a
  // far-off time might not fit an int.
  double steps = std::trunc(minutes / 2);
  if (steps < 0) return 0;
  if (steps > kBuckets - 1) return kBuckets - 1;
  return static_cast<int>(steps);
}

void StdoutLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line).push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    // write may take only part of the line or be interrupted by a signal; the loop sends the rest,
    // and gives up silently on other errors.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string PointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

boost::json::object StatsJson(const HashMappedLRUStats& s) {
  boost::json::object o;
  auto put = [&](const char* key, const std::atomic<uint64_t>& v) {
    if (uint64_t n = v.load(std::memory_order_relaxed)) o[key] = n;
  };
  put("Added", s.Added);
  put("Removed", s.Removed);
  put("Moved", s.IndexMoved);
  put("ObjectsMoved", s.ObjectsMoved);
  put("ListsMoved", s.ListsMoved);
  put("Touched", s.Touched);
  put("TouchFailed", s.TouchFailed);
  put("Walked", s.Walked);
  return o;
}

}  // namespace dorrik::lru
