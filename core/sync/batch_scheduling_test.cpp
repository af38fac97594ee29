/*
 * Checks, in a thread of its own, that AskBatchScheduling changes the policy of its caller only
 * and leaves the nice value alone.
 */
#include "core/sync/batch_scheduling.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

namespace dorrik {
namespace {

TEST(BatchSchedulingTest, TheCallingThreadAloneTurnsBatchAndKeepsItsNice) {
  const int before = sched_getscheduler(0);
  int policy = -1, nice_before = 0, nice_after = 0;
  std::thread([&] {
    nice_before = getpriority(PRIO_PROCESS, 0);
    // A failure here leaves only the lambda; policy then stays -1 and the check after the join
    // fails too.
    ASSERT_TRUE(AskBatchScheduling());
    policy = sched_getscheduler(0);
    nice_after = getpriority(PRIO_PROCESS, 0);
  }).join();
  EXPECT_EQ(policy, SCHED_BATCH);
  EXPECT_EQ(nice_after, nice_before);
  EXPECT_EQ(sched_getscheduler(0), before);  // this thread is untouched
}

}  // namespace
}  // namespace dorrik
