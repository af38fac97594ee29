#include "core/sync/time_slice.h"

#include <gtest/gtest.h>

#include <thread>

namespace dorrik {
namespace {

// What the kernel keeps for the calling thread: its policy and slice.
detail::SchedAttr Current() {
  detail::SchedAttr attr{};
  EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0), 0);
  return attr;
}

TEST(TimeSliceTest, TheCallingThreadAloneGetsTheSliceAndStaysOrdinary) {
  const uint64_t before = Current().sched_runtime;
  detail::SchedAttr asked{};
  std::thread([&] {
    ASSERT_TRUE(AskShortTimeSlice(300'000));
    asked = Current();
  }).join();
  EXPECT_EQ(asked.sched_policy, static_cast<uint32_t>(SCHED_OTHER));
  EXPECT_EQ(asked.sched_nice, 0);
  EXPECT_EQ(Current().sched_runtime, before);  // this thread is untouched
  if (asked.sched_runtime == 0) GTEST_SKIP() << "this kernel keeps no per-thread slice";
  EXPECT_EQ(asked.sched_runtime, 300'000u);
}

}  // namespace
}  // namespace dorrik
