/*
 * Drives a hold queue with a clock that the tests set by hand, so hold times pass without
 * sleeping. Records go in with a hold and an enqueue time, a scan runs at a chosen offset from the
 * queue's creation, and what stage 2 receives is compared by id. Other tests check the handlers
 * run on a record's pending alerts, enqueueing and registering from several threads during scans,
 * and the process-wide entry points.
 */
#include "core/holdqueue/hold_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dorrik::holdqueue {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

struct TestRecord {
  int id = 0;
  std::map<uint64_t, std::vector<int>> AlertDebounceCollection;
};

// By default a record has one pending entry, under 2600000, so a handler registered for that id
// runs once per released record.
std::unique_ptr<TestRecord> Rec(int id, std::map<uint64_t, std::vector<int>> pending = {{2600000, {1}}}) {
  auto r = std::make_unique<TestRecord>();
  r->id = id;
  r->AlertDebounceCollection = std::move(pending);
  return r;
}

// A queue created at t0 with a clock the test moves, and a stage 2 that
// records what it was handed.
class HoldQueueTest : public ::testing::Test {
 protected:
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  HoldQueueType<TestRecord> queue{t0};
  AlertDebounceHandlerType<TestRecord> registry;
  std::vector<std::unique_ptr<TestRecord>> released;

  // The clock moves before the scan because the lambda given to Traverse reads it. Released
  // records pile up over successive scans, so expectations list the ids of earlier scans too.
  void ScanAt(Clock::duration since_t0) {
    now = t0 + since_t0;
    queue.Traverse(registry, [this](std::unique_ptr<TestRecord> r) { released.push_back(std::move(r)); },
                   [this] { return now; });
  }
  std::vector<int> ReleasedIds() const {
    std::vector<int> ids;
    for (const auto& r : released) ids.push_back(r->id);
    return ids;
  }
};

TEST_F(HoldQueueTest, ReleasedByTheFirstScanAfterTheHoldTime) {
  queue.Enqueue(Rec(1), 2000ms, t0);
  // This is past the 1000 ms scan spacing, so only the hold, 100 ms short of its end, keeps the
  // record back.
  ScanAt(1900ms);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(queue.Size(), 1u);
  ScanAt(3900ms);
  EXPECT_THAT(ReleasedIds(), ElementsAre(1));
  EXPECT_EQ(queue.Size(), 0u);
  ScanAt(5900ms);
  EXPECT_EQ(released.size(), 1u);
}

TEST_F(HoldQueueTest, AllDueEntriesLeaveInQueueOrderAndOthersStay) {
  queue.Enqueue(Rec(1), 2000ms, t0);
  queue.Enqueue(Rec(2), 2000ms, t0 + 10ms);
  queue.Enqueue(Rec(3), 9000ms, t0 + 20ms);  // not due yet, in the middle
  queue.Enqueue(Rec(4), 2000ms, t0 + 30ms);
  // Records 1, 2 and 4 are due at 2000, 2010 and 2030 ms; record 3 only at 9020 ms.
  ScanAt(4s);
  EXPECT_THAT(ReleasedIds(), ElementsAre(1, 2, 4));
  ScanAt(10s);
  EXPECT_THAT(ReleasedIds(), ElementsAre(1, 2, 4, 3));
}

TEST_F(HoldQueueTest, AShorterHoldEnqueuedLaterLeavesFirst) {
  queue.Enqueue(Rec(1), 5000ms, t0);
  queue.Enqueue(Rec(2), 1000ms, t0 + 100ms);
  // Record 2 is due at 1100 ms, record 1 at 5000 ms.
  ScanAt(2s);
  EXPECT_THAT(ReleasedIds(), ElementsAre(2));
  ScanAt(6s);
  EXPECT_THAT(ReleasedIds(), ElementsAre(2, 1));
}

TEST_F(HoldQueueTest, ScansCloserThanTheScanFrequencyDoNothing) {
  // The hold ends at 100 ms, so at 999 ms only the scan spacing can keep the record in.
  queue.Enqueue(Rec(1), 100ms, t0);
  ScanAt(999ms);  // less than 1000 ms after the queue was made
  EXPECT_TRUE(released.empty());
  ScanAt(1000ms);
  EXPECT_THAT(ReleasedIds(), ElementsAre(1));
  // Due at 1100 ms, but the scan at 1000 ms restarted the spacing, so the next effective scan is
  // at 2000 ms.
  queue.Enqueue(Rec(2), 100ms, t0 + 1000ms);
  ScanAt(1500ms);  // 500 ms after the last scan
  EXPECT_THAT(ReleasedIds(), ElementsAre(1));
  ScanAt(2000ms);
  EXPECT_THAT(ReleasedIds(), ElementsAre(1, 2));
}

TEST_F(HoldQueueTest, HandlersSettleTheirRuleIdsAndOthersStayOnTheRecord) {
  std::vector<std::pair<uint64_t, std::vector<int>>> calls;
  registry.Register(2600000, [&](TestRecord& r, uint64_t id, const std::vector<int>& pending) {
    // Copied before the erase, which may destroy the vector that `pending` refers to.
    calls.emplace_back(id, pending);
    r.AlertDebounceCollection.erase(id);  // as the control-parameter handler does
  });
  // Rule 42 has no handler, so its entry must reach stage 2 untouched.
  queue.Enqueue(Rec(7, {{2600000, {1, 2}}, {42, {9}}}), 2000ms, t0);
  ScanAt(3s);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 2600000u);
  EXPECT_THAT(calls[0].second, ElementsAre(1, 2));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]->AlertDebounceCollection.size(), 1u);
  EXPECT_THAT(released[0]->AlertDebounceCollection.at(42), ElementsAre(9));
}

TEST_F(HoldQueueTest, ALaterRegistrationReplacesTheHandler) {
  int first = 0, second = 0;
  registry.Register(2600000, [&](TestRecord&, uint64_t, const std::vector<int>&) { ++first; });
  registry.Register(2600000, [&](TestRecord&, uint64_t, const std::vector<int>&) { ++second; });
  EXPECT_THAT(registry.RuleIds(), ElementsAre(2600000u));
  queue.Enqueue(Rec(1), 2000ms, t0);
  ScanAt(3s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(HoldQueueTest, EnqueuesFromManyTasksWhileTheTimerScans) {
  std::atomic<bool> stop{false};
  std::atomic<int> handled{0};
  registry.Register(2600000, [&](TestRecord&, uint64_t, const std::vector<int>&) { handled++; });
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t)
    producers.emplace_back([&, t] {
      // With no hold from t0, a record is due at whichever scan first finds it.
      for (int i = 0; i < 200; ++i) queue.Enqueue(Rec(t * 1000 + i), 0ms, t0);
    });
  // Registers under 42, an id these records don't carry, so the registry changes during scans
  // without affecting `handled`.
  std::thread registrar([&] {
    while (!stop) registry.Register(42, [](TestRecord&, uint64_t, const std::vector<int>&) {});
  });
  // One-second steps satisfy the scan spacing. Scans stay on this thread because `now` and
  // `released` have no lock.
  for (int s = 1; s <= 50; ++s) ScanAt(std::chrono::seconds(s));
  for (auto& p : producers) p.join();
  // Collects records enqueued after the loop's last scan; 3 producers times 200 makes 600.
  ScanAt(100s);
  stop = true;
  registrar.join();
  EXPECT_EQ(released.size(), 600u);
  EXPECT_EQ(handled.load(), 600);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(HoldQueueProcessTest, ThePipelineEntryPointsUseOneQueuePerRecordType) {
  // A type local to this test gets a process-wide queue that no other test fills.
  struct OtherRecord {
    std::map<uint64_t, std::vector<int>> AlertDebounceCollection;
  };
  int stage2 = 0;
  SetHoldQueueStage2<OtherRecord>([&](std::unique_ptr<OtherRecord>) { ++stage2; });
  AlertDebounceHandlerRegister<OtherRecord>(5, [](OtherRecord&, uint64_t, const std::vector<int>&) {});
  auto r = std::make_unique<OtherRecord>();
  r->AlertDebounceCollection[5] = {1};
  AlertDebounceEnqueue(std::move(r));
  TraverseHoldQueue<OtherRecord>();  // the default hold of 2000 ms has not passed
  EXPECT_EQ(HoldQueue<OtherRecord>().Size(), 1u);
  EXPECT_EQ(stage2, 0);
  EXPECT_THAT(AlertDebounceRegistry<OtherRecord>().RuleIds(), ElementsAre(5u));
  EXPECT_EQ(HoldQueue<TestRecord>().Size(), 0u);
  // Released once due, by a scan late enough.
  HoldQueue<OtherRecord>().LastScannedTime = Clock::time_point{};
  // A clock 3 s ahead passes the 2000 ms hold without sleeping.
  HoldQueue<OtherRecord>().Traverse(AlertDebounceRegistry<OtherRecord>(), HoldQueueStage2<OtherRecord>(),
                                    [] { return Clock::now() + 3s; });
  EXPECT_EQ(stage2, 1);
  EXPECT_EQ(HoldQueue<OtherRecord>().Size(), 0u);
  // The stage 2 lambda refers to the local `stage2`, so it must not stay registered after the test
  // returns.
  SetHoldQueueStage2<OtherRecord>(nullptr);
}

}  // namespace
}  // namespace dorrik::holdqueue
