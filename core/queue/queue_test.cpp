#include "core/queue/queue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/queue/queue_limits.h"
#include "core/queue/record_returns.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// The queue never looks into a record: a test record is any distinct
// address, kept alive by its owner.
std::shared_ptr<const NormalizedMsgInfo> FakeRecord(uint64_t tag) {
  auto owner = std::make_shared<uint64_t>(tag);
  return {owner, reinterpret_cast<const NormalizedMsgInfo*>(owner.get())};
}
uint64_t TagOf(const EncodedQueueMsg& m) { return *reinterpret_cast<const uint64_t*>(m.normalizedMsg.get()); }

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SaasEnqueueEnabled = true;
    ControllerMode = ControllerModeType::Normal;
    QueueStats.Clear();
    SaasStats.Clear();
    SetQueueLimitsForTest(true, 16384, 0);
  }
  void TearDown() override {
    SetQueueLimitsForTest(false);
    SaasEnqueueEnabled = false;
    ControllerMode = ControllerModeType::Normal;
  }
  static void Fill(t_queue& q, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(q.enqueueNormalizedMsg(FakeRecord(i)));
  }
};

TEST_F(QueueTest, RefusedWhileEnqueueDisabled) {
  SaasEnqueueEnabled = false;
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->stampSequence = true;
  EXPECT_FALSE(q->enqueueNormalizedMsg(FakeRecord(1)));
  EXPECT_FALSE(q->enqueue_(kQueueMsgStats, std::make_shared<const std::string>("{}"), "app"));
  EXPECT_FALSE(q->enqueue_(kQueueMsgRelay, std::make_shared<const std::string>("{}"), ""));
  EXPECT_FALSE(q->enqueue_(kQueueMsgRelayHB, nullptr, "default"));
  EXPECT_EQ(Get(QueueStats.MsgLostEnvMissing), 4u);
  EXPECT_EQ(Get(QueueStats.EnqueueCountNormalizedMsg), 0u);
  EXPECT_EQ(q->MsgCount(), 0u);
  EXPECT_EQ(q->EnqueueCount(), 0u);
  EXPECT_EQ(q->SeqNo(), 1u);
}

TEST_F(QueueTest, SequenceStamping) {
  auto stamped = create_queue("SAAS_CONNECTOR_QUEUE");
  stamped->stampSequence = true;
  auto plain = create_queue("PII_CONNECTOR_QUEUE");

  ASSERT_TRUE(stamped->enqueueNormalizedMsg(FakeRecord(1)));
  EXPECT_EQ(stamped->SeqNo(), 2u);
  ASSERT_TRUE(stamped->enqueue_(kQueueMsgStats, std::make_shared<const std::string>("s"), "app1"));
  ASSERT_TRUE(stamped->enqueue_(kQueueMsgRelayHB, nullptr, "default"));
  EXPECT_EQ(stamped->SeqNo(), 2u);
  ASSERT_TRUE(stamped->enqueueNormalizedMsg(FakeRecord(2)));
  ASSERT_TRUE(plain->enqueueNormalizedMsg(FakeRecord(3)));
  EXPECT_EQ(plain->SeqNo(), 1u);
  EXPECT_EQ(Get(QueueStats.EnqueueCountNormalizedMsg), 3u);

  auto b = stamped->dequeue_bulk(16);
  ASSERT_EQ(b.taken, 4u);
  ASSERT_EQ(b.msgs.size(), 4u);
  EXPECT_EQ(b.left, 0u);
  EXPECT_EQ(b.msgs[0].msgType, kQueueMsgNormalized);
  EXPECT_EQ(b.msgs[0].Sequence, 1u);
  EXPECT_EQ(TagOf(b.msgs[0]), 1u);
  EXPECT_EQ(b.msgs[1].msgType, kQueueMsgStats);
  EXPECT_EQ(*b.msgs[1].msg, "s");
  EXPECT_EQ(b.msgs[1].App, "app1");
  EXPECT_EQ(b.msgs[1].Sequence, 0u);
  EXPECT_EQ(b.msgs[2].msgType, kQueueMsgRelayHB);
  EXPECT_EQ(b.msgs[2].msg, nullptr);
  EXPECT_EQ(b.msgs[3].Sequence, 2u);
  EXPECT_EQ(plain->dequeue_bulk(1).msgs[0].Sequence, 0u);
}

TEST_F(QueueTest, BulkDequeueTakesOldestFirst) {
  auto q = create_queue("LOG_CONNECTOR_QUEUE");
  EXPECT_EQ(q->dequeue_bulk(16).taken, 0u);  // empty: nothing, no lock
  Fill(*q, 5);
  auto b = q->dequeue_bulk(3);
  ASSERT_EQ(b.taken, 3u);
  EXPECT_EQ(b.left, 2u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(TagOf(b.msgs[i]), i);
  b = q->dequeue_bulk(16);
  ASSERT_EQ(b.taken, 2u);
  EXPECT_EQ(b.left, 0u);
  EXPECT_EQ(TagOf(b.msgs[0]), 3u);
  EXPECT_EQ(q->dequeue_bulk(0).taken, 0u);
  Fill(*q, 2);
  EXPECT_EQ(q->dequeue_bulk(0).taken, 1u);  // a size of 0 is taken as 1
  EXPECT_EQ(q->EnqueueCount(), 7u);
  EXPECT_EQ(q->DequeueCount(), 6u);
  EXPECT_EQ(q->CulledQueueMsgCount(), 0u);
}

// Elements keep their order while the queue's storage wraps around and
// grows with its oldest element past the start, and through a cull and a
// flush taken from the middle of it; a taken or dropped element leaves no
// reference to its record behind.
TEST_F(QueueTest, OrderHoldsWhileTheQueueWrapsAndGrows) {
  SetQueueLimitsForTest(true, 100, 0);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  std::vector<std::weak_ptr<const NormalizedMsgInfo>> seen;
  uint64_t next_in = 0, next_out = 0;
  auto add = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      auto r = FakeRecord(next_in++);
      seen.push_back(r);
      ASSERT_TRUE(q->enqueueNormalizedMsg(std::move(r)));
    }
  };
  auto take = [&](uint32_t n) {
    auto b = q->dequeue_bulk(n);
    for (const auto& m : b.msgs) ASSERT_EQ(TagOf(m), next_out++);
  };
  // Wrap a small ring, then grow it twice while it is wrapped.
  add(10);
  take(7);
  add(12);
  take(3);
  add(40);
  take(16);
  add(30);
  EXPECT_EQ(q->MsgCount(), 66u);
  // 110 queued is over the cap of 100: the next take culls the oldest 10.
  add(44);
  EXPECT_EQ(q->MsgCount(), 110u);
  auto b = q->dequeue_bulk(5);
  EXPECT_EQ(q->CulledQueueMsgCount(), 10u);
  next_out += 10;
  for (const auto& m : b.msgs) EXPECT_EQ(TagOf(m), next_out++);
  b = {};
  EXPECT_EQ(q->dequeueFlush(20), 20u);
  next_out += 20;
  while (q->MsgCount() > 0) take(16);
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(q->EnqueueCount(), next_in);
  EXPECT_EQ(q->DequeueCount(), next_in);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i].expired()) << "record " << i;
}

TEST_F(QueueTest, CullArithmetic) {
  struct Case {
    uint64_t cap, watermark;
    bool check_overflow;
    uint64_t length;
    uint64_t culled;
  };
  const std::vector<Case> cases = {
      {16384, 0, true, 16383, 0},
      {16384, 0, true, 16384, 1638},
      {16384, 0, false, 20000, 0},   // no connector yet: the cap doesn't apply
      {16384, 100, false, 100, 0},   // the watermark applies without a connector
      {16384, 100, false, 101, 101}, // 1638 asked, the queue empties
      {16384, 100, true, 2000, 1638},
      {16384, 20000, true, 16384, 1638},  // watermark above the cap: ignored
      {16384, 20000, true, 16383, 0},
      {16384, 16384, false, 16385, 0},    // watermark equal to the cap: ignored
      {0, 100, true, 500, 0},             // cap 0: no culling at all
      {4096, 0, true, 4096, 409},
      {2048, 0, true, 2048, 204},
      {1024, 0, true, 1024, 102},
      {5, 0, true, 5, 1},                 // below 10: one element, not the queue
      {9, 3, false, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << " watermark " << c.watermark << " check "
                                    << c.check_overflow << " length " << c.length);
    SetQueueLimitsForTest(true, c.cap, c.watermark);
    auto q = create_queue("SAAS_CONNECTOR_QUEUE");
    if (c.check_overflow) q->setCheckOverflow();
    Fill(*q, c.length);
    auto b = q->dequeue_bulk(16);
    EXPECT_EQ(q->CulledQueueMsgCount(), c.culled);
    uint64_t rest = c.length - c.culled;
    EXPECT_EQ(b.taken, std::min<uint64_t>(16, rest));
    EXPECT_EQ(b.left, rest - b.taken);
    EXPECT_EQ(q->DequeueCount(), c.culled + b.taken);
    // The cull takes the oldest: the first element taken follows them.
    if (b.taken > 0) {
      EXPECT_EQ(TagOf(b.msgs[0]), c.culled);
    }
  }
}

TEST_F(QueueTest, OneCullPerBulkDequeue) {
  SetQueueLimitsForTest(true, 100, 0);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  Fill(*q, 500);
  EXPECT_TRUE(q->isQOverloaded());
  auto b = q->dequeue_bulk(1);
  EXPECT_EQ(q->CulledQueueMsgCount(), 10u);
  EXPECT_EQ(b.left, 489u);
  EXPECT_TRUE(q->checkAndHandleQOverload());
  EXPECT_EQ(q->MsgCount(), 479u);
}

TEST_F(QueueTest, FlushDropsOldest) {
  auto q = create_queue("LOG_CONNECTOR_QUEUE");
  EXPECT_EQ(q->dequeueFlush(3), 0u);
  Fill(*q, 5);
  EXPECT_EQ(q->dequeueFlush(3), 3u);
  EXPECT_EQ(TagOf(q->dequeue_bulk(1).msgs[0]), 3u);
  EXPECT_EQ(q->dequeueFlush(0), 1u);  // 0: everything
  EXPECT_EQ(q->MsgCount(), 0u);
  EXPECT_EQ(q->CulledQueueMsgCount(), 4u);
}

TEST_F(QueueTest, UndrainedCloudQueueInDebugMirroredMode) {
  ControllerMode = ControllerModeType::DebugMirrored;
  InstallQueue("SAAS_CONNECTOR_QUEUE", true);
  InstallQueue("LOG_CONNECTOR_QUEUE", true);
  EXPECT_FALSE(SaasConnectorQueue()->enqueueNormalizedMsg(FakeRecord(1)));
  EXPECT_FALSE(SaasConnectorQueue()->enqueue_(kQueueMsgStats, nullptr, "app"));
  EXPECT_EQ(Get(SaasStats.SaasQueingBypass), 2u);
  EXPECT_EQ(SaasConnectorQueue()->MsgCount(), 0u);
  EXPECT_TRUE(LogConnectorQueue()->enqueueNormalizedMsg(FakeRecord(2)));
  EXPECT_TRUE(LogConnectorQueue()->stampSequence);
  ControllerMode = ControllerModeType::Normal;
  InstallQueue("SAAS_CONNECTOR_QUEUE", true);
  EXPECT_TRUE(SaasConnectorQueue()->enqueueNormalizedMsg(FakeRecord(3)));
}

TEST_F(QueueTest, JsonForm) {
  auto q = create_queue("PII_CONNECTOR_QUEUE");
  std::string out;
  q->AppendJson(out);
  EXPECT_EQ(out, R"({"Name":"PII_CONNECTOR_QUEUE","SeqNo":1})");
  q->stampSequence = true;
  Fill(*q, 3);
  q->dequeue_bulk(1);
  q->failedMsg(16);
  out.clear();
  q->AppendJson(out);
  EXPECT_EQ(out,
            R"({"Name":"PII_CONNECTOR_QUEUE","MsgCount":2,"EnqueueCount":3,"DequeueCount":1,)"
            R"("SendMsgFailed":1,"SendLogsFailed":16,"SeqNo":4})");
}

// 8 producers and 50 consumers on one stamping queue: every record arrives
// exactly once, stamps are 1..N without gaps, each producer's records keep
// their order, and the counters add up. The overflow check runs on every
// call, but the cap is above all that is ever added: on a busy machine the
// producers may run far ahead of the consumers, and culling has its own
// test below.
TEST_F(QueueTest, ConcurrentProducersAndConsumers) {
  constexpr int kProducers = 8, kConsumers = 50;
  constexpr uint64_t kPerProducer = 5000;
  SetQueueLimitsForTest(true, kProducers * kPerProducer + 1, 0);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->stampSequence = true;
  q->setCheckOverflow();
  std::atomic<int> producing{kProducers};
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> got(kConsumers);  // (tag, sequence)
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        bool done = producing.load() == 0;
        auto b = q->dequeue_bulk(16);
        for (auto& m : b.msgs) got[c].emplace_back(TagOf(m), m.Sequence);
        if (b.taken == 0) {
          if (done) return;
          std::this_thread::yield();
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (uint64_t i = 0; i < kPerProducer; ++i) q->enqueueNormalizedMsg(FakeRecord(p * 1000000 + i));
      producing.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();

  constexpr uint64_t kTotal = kProducers * kPerProducer;
  std::map<uint64_t, uint64_t> seq_of_tag;
  std::set<uint64_t> seqs;
  for (const auto& v : got) {
    uint64_t last = 0;
    for (auto [tag, seq] : v) {
      EXPECT_GT(seq, last) << "a consumer saw stamps out of order";
      last = seq;
      EXPECT_TRUE(seq_of_tag.emplace(tag, seq).second) << "record twice: " << tag;
      seqs.insert(seq);
    }
  }
  ASSERT_EQ(seq_of_tag.size(), kTotal);
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), kTotal);
  for (int p = 0; p < kProducers; ++p) {
    uint64_t last = 0;
    for (uint64_t i = 0; i < kPerProducer; ++i) {
      uint64_t s = seq_of_tag.at(p * 1000000 + i);
      EXPECT_GT(s, last);
      last = s;
    }
  }
  EXPECT_EQ(q->MsgCount(), 0u);
  EXPECT_EQ(q->EnqueueCount(), kTotal);
  EXPECT_EQ(q->DequeueCount(), kTotal);
  EXPECT_EQ(q->SeqNo(), kTotal + 1);
  EXPECT_EQ(Get(QueueStats.EnqueueCountNormalizedMsg), kTotal);
}

// Same load with a small cap so that consumers cull while producers add:
// what is taken plus what is culled is exactly what was added.
TEST_F(QueueTest, ConcurrentCullingConservesCounts) {
  SetQueueLimitsForTest(true, 200, 0);
  constexpr int kProducers = 8, kConsumers = 50;
  constexpr uint64_t kPerProducer = 5000;
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  std::atomic<int> producing{kProducers};
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        bool done = producing.load() == 0;
        auto b = q->dequeue_bulk(4);
        taken += b.taken;
        if (b.taken == 0 && done) return;
        std::this_thread::yield();
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kPerProducer; ++i) q->enqueue_(kQueueMsgStats, nullptr, "a");
      producing.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load() + q->CulledQueueMsgCount(), kProducers * kPerProducer);
  EXPECT_EQ(q->DequeueCount(), kProducers * kPerProducer);
  EXPECT_EQ(q->MsgCount(), 0u);
}

// Fifty consumers finding the queue at its cap at the same moment cull it
// once between them, not once each; the cull is logged with its count.
TEST_F(QueueTest, ConsumersWakingTogetherCullOnce) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest([&](std::string_view l) {
    std::lock_guard g(lines_mu);
    lines.emplace_back(l);
  });
  SetQueueLimitsForTest(true, 1000, 0);
  constexpr int kConsumers = 50;
  for (int round = 0; round < 5; ++round) {
    auto q = create_queue("SAAS_CONNECTOR_QUEUE");
    q->setCheckOverflow();
    Fill(*q, 1000);
    std::atomic<int> ready{0};
    std::atomic<uint64_t> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kConsumers) std::this_thread::yield();
        taken += q->dequeue_bulk(1).taken;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(q->CulledQueueMsgCount(), 100u) << "round " << round;
    EXPECT_EQ(taken.load(), uint64_t{kConsumers});
    EXPECT_EQ(q->MsgCount(), 1000u - 100u - kConsumers);
    q->ReportCulls(true);
  }
  log::SetOutputForTest(nullptr);
  uint64_t logged = 0;
  for (const auto& l : lines) {
    const std::string head = "QUEUE: SAAS_CONNECTOR_QUEUE overloaded, culled the oldest ";
    auto at = l.find(head);
    ASSERT_NE(at, std::string::npos) << l;
    EXPECT_NE(l.find("level=error"), std::string::npos) << l;
    logged += std::stoull(l.substr(at + head.size()));
  }
  EXPECT_EQ(logged, 5u * 100u);  // every cull said, summed over the lines
}

// A queue that keeps overflowing logs at most one cull line a second.
TEST_F(QueueTest, CullLinesAreRateLimited) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  SetQueueLimitsForTest(true, 100, 0);
  auto q = create_queue("LOG_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  for (int i = 0; i < 50; ++i) {
    Fill(*q, 100 - q->MsgCount());
    ASSERT_TRUE(q->checkAndHandleQOverload());
  }
  size_t before_flush = lines.size();
  q->ReportCulls(true);
  log::SetOutputForTest(nullptr);
  EXPECT_EQ(before_flush, 1u);  // the first cull; the rest wait their second
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("culled the oldest 10 elements; 10 culled since start"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("culled the oldest 490 elements; 500 culled since start"), std::string::npos) << lines[1];
}

// The byte bound, on the producers' side: an element that would take the
// queue past it culls the oldest until it fits; one heavier than the whole
// bound is culled itself and the queue keeps what it held. Every culled
// element is counted in both cull counters and in DequeueCount.
TEST_F(QueueTest, ByteBoundCullsTheOldestUntilTheNewcomerFits) {
  struct Case {
    const char* name;
    uint64_t bound;
    std::vector<uint64_t> weights;  // record i weighs weights[i]
    std::vector<uint64_t> kept;     // the tags left, oldest first
    uint64_t bytes;                 // MsgBytes then
  };
  const std::vector<Case> cases = {
      {"within", 100, {10, 20, 30}, {0, 1, 2}, 60},
      {"exactly at the bound", 100, {50, 50}, {0, 1}, 100},
      {"one byte over culls the oldest", 100, {50, 50, 1}, {1, 2}, 51},
      {"a heavy one culls several", 100, {30, 30, 30, 90}, {3}, 90},
      {"culls only as many as it needs", 100, {10, 10, 60, 30}, {1, 2, 3}, 100},
      {"heavier than the bound alone: culled itself", 100, {30, 30, 101, 40}, {0, 1, 3}, 100},
      {"alone and heavier on an empty queue", 100, {500}, {}, 0},
      {"as heavy as the bound alone: kept", 100, {40, 100}, {1}, 100},
      {"weightless records never cull", 100, {0, 0, 100, 0}, {0, 1, 2, 3}, 100},
      {"bound 0: off", 0, {1000, 1000}, {0, 1}, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetQueueLimitsForTest(true, 16384, 0, c.bound);
    auto q = create_queue("SAAS_CONNECTOR_QUEUE");
    q->stampSequence = true;
    q->setCheckOverflow();
    for (uint64_t i = 0; i < c.weights.size(); ++i) EXPECT_TRUE(q->enqueueNormalizedMsg(FakeRecord(i), c.weights[i]));
    const uint64_t culled = c.weights.size() - c.kept.size();
    EXPECT_EQ(q->MsgBytes(), c.bytes);
    EXPECT_EQ(q->MsgCount(), c.kept.size());
    EXPECT_EQ(q->CulledQueueMsgCount(), culled);
    EXPECT_EQ(q->ByteCulledQueueMsgCount(), culled);
    EXPECT_EQ(q->EnqueueCount(), c.weights.size());
    EXPECT_EQ(q->SeqNo(), c.weights.size() + 1);  // a culled record was stamped too
    auto b = q->dequeue_bulk(100);
    std::vector<uint64_t> tags;
    for (const auto& m : b.msgs) {
      tags.push_back(TagOf(m));
      EXPECT_EQ(m.Bytes, c.weights[TagOf(m)]);
    }
    EXPECT_EQ(tags, c.kept);
    EXPECT_EQ(q->MsgBytes(), 0u);
    EXPECT_EQ(q->DequeueCount(), c.weights.size());
  }
}

// What a consumer took to send still weighs against the bound until it
// gives it back: newcomers cull the queued oldest first, and when the
// taken weight alone leaves no room the newcomer is culled itself; a bulk
// taken without holding weighs nothing once taken.
TEST_F(QueueTest, TakenWeightsCountAgainstTheBoundUntilReleased) {
  SetQueueLimitsForTest(true, 16384, 0, 100);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  ASSERT_TRUE(q->enqueueNormalizedMsg(FakeRecord(0), 30));
  ASSERT_TRUE(q->enqueueNormalizedMsg(FakeRecord(1), 30));
  auto sending = q->dequeue_bulk(16, /*hold=*/true);
  ASSERT_EQ(sending.taken, 2u);
  EXPECT_EQ(sending.bytes, 60u);
  EXPECT_EQ(q->MsgBytes(), 0u);
  EXPECT_EQ(q->HeldBytes(), 60u);

  EXPECT_TRUE(q->enqueueNormalizedMsg(FakeRecord(2), 30));  // 60 held + 30 fits
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 0u);
  EXPECT_TRUE(q->enqueueNormalizedMsg(FakeRecord(3), 30));  // culls 2: the queued oldest
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 1u);
  EXPECT_EQ(q->MsgCount(), 1u);
  EXPECT_TRUE(q->enqueueNormalizedMsg(FakeRecord(4), 50));  // culls 3, and then itself
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 3u);
  EXPECT_EQ(q->CulledQueueMsgCount(), 3u);
  EXPECT_EQ(q->MsgCount(), 0u);
  EXPECT_EQ(q->MsgBytes(), 0u);

  q->Release(30);  // one record of the bulk sent
  EXPECT_TRUE(q->enqueueNormalizedMsg(FakeRecord(5), 70));
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 3u);
  q->Release(30);
  EXPECT_EQ(q->HeldBytes(), 0u);
  auto plain = q->dequeue_bulk(16);
  ASSERT_EQ(plain.taken, 1u);
  EXPECT_EQ(TagOf(plain.msgs[0]), 5u);
  EXPECT_EQ(plain.bytes, 70u);
  EXPECT_EQ(q->HeldBytes(), 0u);
  std::string json;
  q->AppendJson(json);
  EXPECT_EQ(json.find("HeldBytes"), std::string::npos);  // left out at 0
}

// Statistics, relay records and heartbeats weigh their payload and their
// application, and take their share of the bound from records.
TEST_F(QueueTest, ByteBoundWeighsPayloads) {
  SetQueueLimitsForTest(true, 16384, 0, 1000);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  ASSERT_TRUE(q->enqueue_(kQueueMsgStats, std::make_shared<const std::string>(40, 's'), "app"));
  EXPECT_EQ(q->MsgBytes(), 43u);
  ASSERT_TRUE(q->enqueue_(kQueueMsgRelayHB, nullptr, "default"));
  EXPECT_EQ(q->MsgBytes(), 50u);
  ASSERT_TRUE(q->enqueueNormalizedMsg(FakeRecord(7), 900));
  EXPECT_EQ(q->MsgBytes(), 950u);
  ASSERT_TRUE(q->enqueue_(kQueueMsgRelay, std::make_shared<const std::string>(100, 'r'), ""));
  // The relay record took the room of the statistics and the heartbeat.
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 2u);
  auto b = q->dequeue_bulk(16);
  ASSERT_EQ(b.taken, 2u);
  EXPECT_EQ(b.msgs[0].msgType, kQueueMsgNormalized);
  EXPECT_EQ(b.msgs[1].msgType, kQueueMsgRelay);
  EXPECT_EQ(q->MsgBytes(), 0u);
}

// The count cull and the byte cull side by side: each culled element is
// counted once in CulledQueueMsgCount, the byte culls also in their own
// counter; the byte total follows every way out (taken, count cull, flush);
// the summed cull line says how many went for the byte bound; the JSON
// shows the total and the byte culls.
TEST_F(QueueTest, ByteBoundBesideTheCountCull) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  SetQueueLimitsForTest(true, 10, 0, 1000);
  auto q = create_queue("LOG_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  for (uint64_t i = 0; i < 12; ++i) ASSERT_TRUE(q->enqueueNormalizedMsg(FakeRecord(i), 50));
  EXPECT_EQ(q->MsgBytes(), 600u);
  EXPECT_EQ(q->CulledQueueMsgCount(), 0u);  // 12 over a cap of 10: culled on the consumers' side
  auto b = q->dequeue_bulk(2);              // the count cull takes a tenth of the cap: one
  EXPECT_EQ(q->CulledQueueMsgCount(), 1u);
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 0u);
  ASSERT_EQ(b.taken, 2u);
  EXPECT_EQ(TagOf(b.msgs[0]), 1u);
  EXPECT_EQ(q->MsgBytes(), 450u);
  // 9 left of 50 bytes; a record of 900 needs all but two of them gone.
  ASSERT_TRUE(q->enqueueNormalizedMsg(FakeRecord(100), 900));
  EXPECT_EQ(q->MsgCount(), 3u);
  EXPECT_EQ(q->MsgBytes(), 1000u);
  EXPECT_EQ(q->CulledQueueMsgCount(), 8u);
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 7u);

  std::string out;
  q->AppendJson(out);
  auto doc = boost::json::parse(out).as_object();
  EXPECT_EQ(doc.at("MsgCount").as_int64(), 3);
  EXPECT_EQ(doc.at("MsgBytes").as_int64(), 1000);
  EXPECT_EQ(doc.at("CulledQueueMsgCount").as_int64(), 8);
  EXPECT_EQ(doc.at("ByteCulledQueueMsgCount").as_int64(), 7);
  EXPECT_EQ(doc.at("DequeueCount").as_int64(), 10);

  EXPECT_EQ(q->dequeueFlush(1), 1u);
  EXPECT_EQ(q->MsgBytes(), 950u);
  EXPECT_EQ(q->ByteCulledQueueMsgCount(), 7u);
  q->ReportCulls(true);
  log::SetOutputForTest(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("QUEUE: LOG_CONNECTOR_QUEUE overloaded, culled the oldest 1 elements; 1 culled since start"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("culled the oldest 8 elements (7 of them to keep within 1000 bytes); 9 culled since start"),
            std::string::npos)
      << lines[1];
}

// Producers culling for the byte bound while consumers take and cull for
// the cap: nothing is lost uncounted, the total never passes the bound as
// anyone reads it, and it comes back to 0 once all is taken.
TEST_F(QueueTest, ConcurrentByteCullingConservesCountsAndBytes) {
  constexpr int kProducers = 8, kConsumers = 16;
  constexpr uint64_t kPerProducer = 5000, kBound = 20000;
  SetQueueLimitsForTest(true, 400, 0, kBound);
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  q->setCheckOverflow();
  std::atomic<int> producing{kProducers};
  std::atomic<uint64_t> taken{0}, over{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        bool done = producing.load() == 0;
        if (q->MsgBytes() > kBound) over.fetch_add(1);
        auto b = q->dequeue_bulk(8);
        taken += b.taken;
        if (b.taken == 0 && done) return;
        std::this_thread::yield();
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Weights from 1 to 300 bytes, and now and then one past the bound.
      for (uint64_t i = 0; i < kPerProducer; ++i)
        q->enqueueNormalizedMsg(FakeRecord(i), i % 997 == 0 ? kBound + 1 : 1 + (i * 7 + p) % 300);
      producing.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  constexpr uint64_t kTotal = kProducers * kPerProducer;
  EXPECT_EQ(over.load(), 0u);
  EXPECT_EQ(taken.load() + q->CulledQueueMsgCount(), kTotal);
  EXPECT_GE(q->ByteCulledQueueMsgCount(), kProducers * (kPerProducer / 997 + 1));  // the heavy ones at least
  EXPECT_LE(q->ByteCulledQueueMsgCount(), q->CulledQueueMsgCount());
  EXPECT_EQ(q->DequeueCount(), kTotal);
  EXPECT_EQ(q->MsgCount(), 0u);
  EXPECT_EQ(q->MsgBytes(), 0u);
}

// A record that notes the thread it is freed on.
std::shared_ptr<const NormalizedMsgInfo> NotingRecord(std::mutex& mu, std::vector<std::thread::id>& freed_on) {
  static uint64_t address;
  return std::shared_ptr<const NormalizedMsgInfo>(reinterpret_cast<const NormalizedMsgInfo*>(&address),
                                                  [&mu, &freed_on](const NormalizedMsgInfo*) {
                                                    std::lock_guard g(mu);
                                                    freed_on.push_back(std::this_thread::get_id());
                                                  });
}

// Records a connector took go back to the thread that queued them and are
// freed there, one for each record that thread queues next (or all before
// it waits); a full box, or one whose thread ended, leaves them to the
// connector, and a later thread takes the box over.
TEST_F(QueueTest, TakenRecordsAreFreedOnTheThreadThatQueuedThem) {
  auto q = create_queue("SAAS_CONNECTOR_QUEUE");
  std::mutex mu;
  std::vector<std::thread::id> freed_on;
  const auto freed = [&] {
    std::lock_guard g(mu);
    return freed_on;
  };
  std::mutex step_mu;
  std::condition_variable step_cv;
  int step = 0;  // 1: the producer has queued; 2: the connector has given back; ...
  const auto await = [&](int s) {
    std::unique_lock g(step_mu);
    step_cv.wait(g, [&] { return step >= s; });
  };
  const auto go = [&](int s) {
    std::lock_guard g(step_mu);
    step = s;
    step_cv.notify_all();
  };
  const size_t n = ReturnBox::kLetGoAt;
  std::thread::id producer_id;
  ReturnBox* box = nullptr;
  std::thread producer([&] {
    producer_id = std::this_thread::get_id();
    box = ReturnBox::ForThisThread();
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(q->enqueueNormalizedMsg(NotingRecord(mu, freed_on)));
    go(1);
    await(2);
    // The next record queued takes the ones given back out of the box and
    // lets go of one; each record queued after it lets go of one more.
    ASSERT_TRUE(q->enqueueNormalizedMsg(NotingRecord(mu, freed_on)));
    go(3);
    await(4);
    for (size_t i = 1; i < n; ++i) ASSERT_TRUE(q->enqueueNormalizedMsg(NotingRecord(mu, freed_on)));
    go(5);
    await(6);
  });
  await(1);
  auto bulk = q->dequeue_bulk(static_cast<uint32_t>(n));
  ASSERT_EQ(bulk.taken, n);
  ReturnBox::Spent spent;
  for (auto& m : bulk.msgs) {
    EXPECT_EQ(m.maker, box);
    spent.emplace_back(m.maker, std::move(m.normalizedMsg));
  }
  ReturnBox::GiveBack(spent);
  EXPECT_TRUE(spent.empty());
  EXPECT_TRUE(freed().empty()) << "given back, not freed by the connector";
  EXPECT_EQ(box->Held(), n);
  go(2);
  await(3);
  EXPECT_EQ(freed(), std::vector<std::thread::id>(1, producer_id));
  EXPECT_EQ(box->Held(), 0u);
  EXPECT_EQ(box->TakenOut(), n - 1);
  // What the producer took out and still holds counts against the box's
  // room: the giver keeps the rest.
  for (size_t i = 0; i < ReturnBox::kHeld; ++i) spent.emplace_back(box, NotingRecord(mu, freed_on));
  ReturnBox::GiveBack(spent);
  EXPECT_EQ(box->Held(), ReturnBox::kHeld - (n - 1));
  auto seen = freed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::this_thread::get_id()), static_cast<long>(n - 1));
  go(4);
  await(5);
  seen = freed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), producer_id), static_cast<long>(n));
  EXPECT_EQ(box->TakenOut(), 0u);
  EXPECT_EQ(box->Held(), ReturnBox::kHeld - (n - 1));

  // A full box leaves the rest to the giver.
  for (size_t i = 0; i < n - 1 + 3; ++i) spent.emplace_back(box, NotingRecord(mu, freed_on));
  ReturnBox::GiveBack(spent);
  EXPECT_EQ(box->Held(), ReturnBox::kHeld);
  seen = freed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::this_thread::get_id()), static_cast<long>(n - 1 + 3));
  go(6);
  producer.join();
  // The producer ended: what its box held went with it, and the box no
  // longer takes records.
  seen = freed();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), producer_id), static_cast<long>(n + ReturnBox::kHeld));
  EXPECT_EQ(box->TakenOut(), 0u);
  spent.emplace_back(box, NotingRecord(mu, freed_on));
  ReturnBox::GiveBack(spent);
  EXPECT_EQ(box->Held(), 0u);
  EXPECT_EQ(freed().back(), std::this_thread::get_id());
  // The next thread to ask for a box takes this one over.
  ReturnBox* next = nullptr;
  std::thread([&] { next = ReturnBox::ForThisThread(); }).join();
  EXPECT_EQ(next, box);
  q->dequeueFlush(0);
}

}  // namespace
}  // namespace dorrik
