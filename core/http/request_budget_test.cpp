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

// One connection's bodies and one peer's stay under their ceilings, except
// the only body each holds, which is held to the budget alone; what is
// given back is free again for the peer and the connection.
TEST(RequestBudgetTest, ConnectionsAndPeersStayUnderTheirCeilings) {
  RequestBudget b(1000);
  b.SetCeilings(300, 100);
  BudgetShare a1(&b, "10.0.0.1"), a2(&b, "10.0.0.1"), other(&b, "10.0.0.2");
  {
    BudgetHold big(&a1);
    EXPECT_TRUE(big.GrowTo(250));   // the peer's only body, over the connection's ceiling
    EXPECT_TRUE(big.GrowTo(600));   // and over the peer's: the budget alone
    BudgetHold second(&a1);
    EXPECT_FALSE(second.GrowTo(1));  // 601 for the connection
    EXPECT_EQ(second.Refusal(), BudgetRefusal::kConnection);
    BudgetHold third(&a2);
    EXPECT_FALSE(third.GrowTo(1));  // 601 for the peer
    EXPECT_EQ(third.Refusal(), BudgetRefusal::kPeer);
    BudgetHold elsewhere(&other);
    EXPECT_TRUE(elsewhere.GrowTo(400));
    BudgetHold more(&other);
    EXPECT_FALSE(more.GrowTo(1));  // its connection
    EXPECT_EQ(b.PeerInUse("10.0.0.1"), 600u);
    big.Release();
    EXPECT_EQ(b.PeerInUse("10.0.0.1"), 0u);
    EXPECT_TRUE(second.GrowTo(90));
    EXPECT_TRUE(third.GrowTo(200));   // 290 for the peer
    EXPECT_FALSE(third.GrowTo(211));  // 301
    EXPECT_EQ(third.Refusal(), BudgetRefusal::kPeer);
    BudgetHold fourth(&a2);
    EXPECT_FALSE(fourth.GrowTo(50));  // 340 for the peer, 250 for the connection
    EXPECT_TRUE(more.GrowTo(0));
    EXPECT_EQ(b.InUse(), 690u);
  }
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_EQ(b.PeerInUse("10.0.0.1"), 0u);
  EXPECT_EQ(a1.Held() + a2.Held() + other.Held(), 0u);

  // Unset, the ceilings are a quarter and a sixteenth of the limit.
  RequestBudget d(1600);
  EXPECT_EQ(d.PeerCeiling(), 400u);
  EXPECT_EQ(d.ConnectionCeiling(), 100u);
  BudgetShare c(&d, "10.0.0.3");
  BudgetHold h1(&c), h2(&c);
  EXPECT_TRUE(h1.GrowTo(1600));
  EXPECT_FALSE(h2.GrowTo(1));
  EXPECT_EQ(h2.Refusal(), BudgetRefusal::kConnection);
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

// Connections of one peer that come, take and go on many threads at once
// keep the peer's bodies under its ceiling and leave nothing held.
TEST(RequestBudgetTest, ConcurrentConnectionsOfOnePeerStayUnderItsCeiling) {
  RequestBudget b(1 << 20);
  b.SetCeilings(1000, 1000);
  std::atomic<bool> over{false};
  std::atomic<uint64_t> refused{0};
  BudgetShare watcher(&b, "10.0.0.9");  // keeps the peer known throughout
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        BudgetShare conn(&b, t % 2 == 0 ? "10.0.0.9" : "10.0.0.10");
        BudgetHold h(&conn);
        if (!h.GrowTo(300)) {
          EXPECT_EQ(h.Refusal(), BudgetRefusal::kPeer);
          ++refused;
        }
        if (b.PeerInUse("10.0.0.9") > 1000 || b.PeerInUse("10.0.0.10") > 1000) over = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(b.InUse(), 0u);
  EXPECT_EQ(b.PeerInUse("10.0.0.9"), 0u);
  EXPECT_EQ(b.PeerInUse("10.0.0.10"), 0u);
  {
    // Known again after its last connection went: takes start from nothing.
    BudgetShare again(&b, "10.0.0.10");
    BudgetHold h1(&again), h2(&again);
    EXPECT_TRUE(h1.GrowTo(600));
    EXPECT_TRUE(h2.GrowTo(400));
    EXPECT_EQ(b.PeerInUse("10.0.0.10"), 1000u);
  }
  EXPECT_EQ(b.PeerInUse("10.0.0.10"), 0u);
}

}  // namespace
}  // namespace dorrik::http
