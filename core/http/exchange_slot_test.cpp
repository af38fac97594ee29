#include "core/http/exchange_slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dorrik::http::detail {
namespace {

// What owns the slot in the server: something the exchanges must keep
// alive, since their senders point at it.
struct Owner {
  ExchangeSlot slot;
  std::vector<std::string> answers;
};

std::shared_ptr<ExchangeSlot> SlotOf(const std::shared_ptr<Owner>& o) { return {o, &o->slot}; }

ExchangePtr Make(const std::shared_ptr<Owner>& o, std::string path) {
  Request rq;
  rq.path = std::move(path);
  Owner* raw = o.get();
  return MakeSlotExchange(SlotOf(o), std::move(rq), [raw](Response&& r) { raw->answers.push_back(r.body); });
}

bool InSlot(const std::shared_ptr<Owner>& o, const ExchangePtr& ex) {
  auto* p = reinterpret_cast<const unsigned char*>(ex.get());
  auto* b = reinterpret_cast<const unsigned char*>(&o->slot);
  return p >= b && p < b + sizeof(ExchangeSlot);
}

TEST(ExchangeSlotTest, ReusesTheBlockOnceTheLastExchangeIsGone) {
  auto owner = std::make_shared<Owner>();
  const Exchange* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto ex = Make(owner, "/" + std::to_string(i));
    EXPECT_TRUE(InSlot(owner, ex)) << i;
    if (first == nullptr) first = ex.get();
    EXPECT_EQ(ex.get(), first);
    ex->response().body = "a" + std::to_string(i);
  }
  EXPECT_EQ(owner->answers, (std::vector<std::string>{"a0", "a1", "a2"}));
}

TEST(ExchangeSlotTest, AHeldExchangeSendsTheNextOneToTheHeap) {
  auto owner = std::make_shared<Owner>();
  auto held = Make(owner, "/held");
  ASSERT_TRUE(InSlot(owner, held));
  {
    auto next = Make(owner, "/next");
    EXPECT_FALSE(InSlot(owner, next));
    EXPECT_EQ(next->request().path, "/next");
    next->response().body = "next";
  }
  // The heap exchange going away does not free the block the held one uses.
  auto another = Make(owner, "/another");
  EXPECT_FALSE(InSlot(owner, another));
  EXPECT_EQ(held->request().path, "/held");
  another->response().body = "another";
  another.reset();
  held->response().body = "held";
  held.reset();
  auto again = Make(owner, "/again");
  EXPECT_TRUE(InSlot(owner, again));
  again->response().body = "again";
  again.reset();
  EXPECT_EQ(owner->answers, (std::vector<std::string>{"next", "another", "held", "again"}));
}

// A worker may hold the exchange after the connection has let go of its
// owner: the exchange keeps the owner, and the answer still reaches it.
TEST(ExchangeSlotTest, TheExchangeKeepsItsOwnerAliveOnAnotherThread) {
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  auto ex = Make(owner, "/late");
  std::vector<std::string>* answers = &owner->answers;
  owner.reset();
  ASSERT_FALSE(weak.expired());
  std::thread worker([ex = std::move(ex), answers]() mutable {
    ex->response().body = "late";
    ex->Send();
    EXPECT_EQ(*answers, std::vector<std::string>{"late"});
    ex.reset();
  });
  worker.join();
  EXPECT_TRUE(weak.expired());
}

// Exchanges given back on another thread make the block free again for
// the thread that makes them (run under ThreadSanitizer for the order).
TEST(ExchangeSlotTest, BlocksGivenBackOnAnotherThreadAreTakenAgain) {
  auto owner = std::make_shared<Owner>();
  int in_slot = 0;
  for (int i = 0; i < 200; ++i) {
    auto ex = Make(owner, "/w");
    if (InSlot(owner, ex)) ++in_slot;
    std::thread([ex = std::move(ex)]() mutable { ex.reset(); }).join();
  }
  EXPECT_EQ(in_slot, 200);
  EXPECT_EQ(owner->answers.size(), 200u);
}

}  // namespace
}  // namespace dorrik::http::detail
