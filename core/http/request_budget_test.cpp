#include "core/http/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace dorrik::http {
namespace {

TEST(RequestBudgetTest, HoldsGrowWithinTheLimitAndGiveBack) {
  RequestBudget b(100);
  {
    BudgetHold a(&b);
    EXPECT_TRUE(a.GrowTo(60));
    EXPECT_TRUE(a.GrowTo(40));  // holds what it has
    EXPECT_EQ(a.Held(), 60u);
    BudgetHold c(&b);
    EXPECT_FALSE(c.GrowTo(41));
    EXPECT_EQ(c.Held(), 0u);
    EXPECT_TRUE(c.GrowTo(40));
    EXPECT_FALSE(a.GrowTo(61));
    EXPECT_EQ(b.InUse(), 100u);
    a.Release();
    EXPECT_EQ(b.InUse(), 40u);
  }
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_FALSE(b.TryTake(101));
  EXPECT_FALSE(b.TryTake(SIZE_MAX));  // no wrap past the limit
  EXPECT_EQ(b.InUse(), 0u);
}

// Many connections' threads at once never take more than the limit.
TEST(RequestBudgetTest, ConcurrentTakersStayUnderTheLimit) {
  RequestBudget b(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        BudgetHold h(&b);
        if (h.GrowTo(300) && b.InUse() > 1000) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(b.InUse(), 0u);
}

}  // namespace
}  // namespace dorrik::http
