#pragma once

// Asks the scheduler for a short time slice for the calling thread: for
// the threads whose work waits for an answer (the in-line checks). A
// thread woken with a slice shorter than that of the thread running on its
// processor takes the processor at once instead of waiting for the running
// one's slice (milliseconds) to end; over time each thread still gets its
// fair share. Kernels without per-thread slices ignore the request or
// refuse it, and then nothing changes.
//
//   std::thread([] { AskShortTimeSlice(); RunChecks(); });

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace dorrik {

namespace detail {
// The kernel's sched_attr, first version (the glibc headers declare none).
struct SchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
static_assert(sizeof(SchedAttr) == 48);
}  // namespace detail

inline constexpr uint64_t kShortTimeSliceNanos = 500'000;

inline bool AskShortTimeSlice(uint64_t nanos = kShortTimeSliceNanos) {
  detail::SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_runtime = nanos;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

}  // namespace dorrik
