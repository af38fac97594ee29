/*
 * Checks how the bypass list is parsed and logged, how a bypassed stage skips and counts its work,
 * and how latency rings store samples and derive percentiles. The flags, the two shared rings and
 * the traffic counters are global, so the BypassTest cases start from a fresh InitBypassPoints and
 * compare counters with a value read beforehand. The LatencyTest cases build rings of their own
 * and leave that state alone.
 */
#include "core/bypass/bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/bypass/latency.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::bypass {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class BypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Detached first, because the callback points into this fixture and must not outlive it.
    log::SetOutputForTest(nullptr);
    InitBypassPoints(std::nullopt);
  }
  std::vector<std::string> Messages() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto at = l.find(" msg=");
      // The text starts 5 characters after the marker and ends at the last character that isn't a
      // newline. With the marker at 10 and that character at 20, it takes 20 - 10 - 4 = 6
      // characters, 15 to 20.
      out.push_back(at == std::string::npos ? "" : l.substr(at + 5, l.find_last_not_of('\n') - at - 4));
    }
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::vector<int> PointsOn() {
  std::vector<int> on;
  // Stays within the valid numbers, so the scan logs nothing and doesn't disturb the captured
  // lines.
  for (int i = 1; i <= 7; ++i)
    if (CheckBypassPoint(i)) on.push_back(i);
  return on;
}

TEST_F(BypassTest, EnvironmentListSwitchesNamedPointsOn) {
  struct Case {
    std::optional<std::string_view> env;
    std::vector<int> on;
    std::vector<std::string> lines;
  };
  // An unset variable logs no piece at all, while an empty one holds a single empty piece. In the
  // last case the blanks are trimmed, the doubled comma gives an empty piece, and AuthzBypass
  // fails because names are case-sensitive.
  const Case cases[] = {
      {std::nullopt, {}, {}},
      {"authzbypass, saassendingbypass", {3, 4},
       {"BYPASS: bypass point set: authzbypass", "BYPASS: bypass point set: saassendingbypass"}},
      {"authzbypass, x", {4}, {"BYPASS: bypass point set: authzbypass", "BYPASS: bypass point invalid: x"}},
      {"", {}, {"BYPASS: bypass point invalid: "}},
      {" unused ,tapprocessingbypass,,AuthzBypass", {1, 7},
       {"BYPASS: bypass point set: unused", "BYPASS: bypass point set: tapprocessingbypass",
        "BYPASS: bypass point invalid: ", "BYPASS: bypass point invalid: AuthzBypass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    {
      std::lock_guard g(mu_);
      lines_.clear();
    }
    InitBypassPoints(c.env);
    EXPECT_EQ(PointsOn(), c.on);
    auto msgs = Messages();
    // The latency set-up line closes every initialisation.
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "EnableLatencyCalculation: true");
    // Dropped so that the rest can be compared with the lines of the case, in order.
    msgs.pop_back();
    EXPECT_EQ(msgs, c.lines);
  }
}

TEST_F(BypassTest, UnknownNumbersAndNamesAreOffAndLogged) {
  InitBypassPoints("authzbypass");
  EXPECT_FALSE(CheckBypassPoint(0));
  EXPECT_FALSE(CheckBypassPoint(8));
  EXPECT_FALSE(CheckBypassPoint(-1));
  EXPECT_EQ(GetBypassIndex("authzbypass"), 4);
  EXPECT_EQ(GetBypassIndex("wafresponsebypass"), 6);
  EXPECT_EQ(GetBypassIndex("nope"), 0);
  auto msgs = Messages();
  // A superset, since the set-up lines of InitBypassPoints are captured as well.
  EXPECT_THAT(msgs, ::testing::IsSupersetOf({
                        "BYPASS: bypass check being incorrectly called for index:0",
                        "BYPASS: bypass check being incorrectly called for index:8",
                        "BYPASS: bypass check being incorrectly called for string:nope",
                    }));
}

TEST_F(BypassTest, AuthzBypassSkipsCountsAndTakesNoSample) {
  InitBypassPoints("authzbypass");
  uint64_t before = Get(TrafficStats.AuthzBypass);
  auto [go_on, start] = AuthzStart();
  EXPECT_FALSE(go_on);
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(Get(TrafficStats.AuthzBypass), before + 1);
  // InitBypassPoints emptied the ring, so having no percentiles proves that the skipped call added
  // no sample.
  EXPECT_FALSE(AuthzLatency().GetPercentiles());

  // The access-log side is not affected.
  uint64_t access_before = Get(TrafficStats.AccessLogBypass);
  auto [access_go_on, access_start] = AccessLogStart();
  EXPECT_TRUE(access_go_on);
  EXPECT_GT(access_start, 0u);
  AccessLogDone(access_start);
  EXPECT_EQ(Get(TrafficStats.AccessLogBypass), access_before);
  ASSERT_TRUE(AccessLatency().GetPercentiles());
  // Index is the position of the latest sample and not a count, so it is 0 after the first one.
  EXPECT_EQ(AccessLatency().Index.load(), 0u);
}

TEST_F(BypassTest, AccessLogBypassSkipsAndCounts) {
  InitBypassPoints("accesslogbypass");
  uint64_t before = Get(TrafficStats.AccessLogBypass);
  EXPECT_EQ(AccessLogStart(), std::make_pair(false, uint64_t{0}));
  EXPECT_EQ(Get(TrafficStats.AccessLogBypass), before + 1);
  EXPECT_TRUE(AuthzStart().first);
}

std::vector<int64_t> Values(const LatencyData& ring) {
  std::vector<int64_t> v;
  // Kept in a variable, because looping over value() of a temporary would leave the loop reading a
  // destroyed vector. On an empty ring value() throws, so callers add a sample first.
  auto percentiles = ring.GetPercentiles();
  for (const auto& p : percentiles.value()) v.push_back(p.Value);
  return v;
}

TEST(LatencyTest, PercentilesOverTheSamplesHeld) {
  LatencyData ring("Authz");
  EXPECT_FALSE(ring.GetPercentiles());

  ring.UpdateLatencyData(500);
  auto one = ring.GetPercentiles().value();
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[0].Percentile, "p99");
  EXPECT_EQ(one[1].Percentile, "p95");
  EXPECT_EQ(one[2].Percentile, "p90");
  EXPECT_EQ(one[3].Percentile, "p85");
  EXPECT_THAT(Values(ring), ElementsAre(500, 500, 500, 500));

  // Ten samples, stored out of order: positions 9, 9, 9 and 8 of the sorted list.
  LatencyData ten("Access");
  for (int64_t v : {7, 3, 10, 1, 9, 2, 8, 4, 6, 5}) ten.UpdateLatencyData(v * 100);
  // 10 times 0.99, 0.95, 0.90 and 0.85 is 9.9, 9.5, 9.0 and 8.5, cut down to whole positions. The
  // sorted samples run from 100 to 1000, so position 8 holds 900.
  EXPECT_THAT(Values(ten), ElementsAre(1000, 1000, 1000, 900));

  // A full ring: positions 2027, 1945, 1843 and 1740 of 0..2047.
  LatencyData full("Authz");
  // Each value equals its sorted position, so the expected numbers are the positions themselves:
  // 2048 times 0.99 is 2027.52, cut down to 2027.
  for (int64_t v = 0; v < 2048; ++v) full.UpdateLatencyData(v);
  EXPECT_THAT(Values(full), ElementsAre(2027, 1945, 1843, 1740));

  // One more sample overwrites the first slot; the count stays 2048.
  full.UpdateLatencyData(5000);
  // The first 2048 samples took indexes 0 to 2047; this one has 2048, which falls on slot 0 again.
  EXPECT_EQ(full.Index.load(), 2048u);
  EXPECT_EQ(full.Data[0].load(), 5000);
  // The overwritten sample was the smallest, 0. The sorted list is now 1 to 2047 and then 5000, so
  // each position holds one more than before.
  EXPECT_THAT(Values(full), ElementsAre(2028, 1946, 1844, 1741));
}

// RecordCompleted notes its calls here; the test empties the vector before it starts.
std::vector<uint64_t> g_completed;
void RecordCompleted(uint64_t start) { g_completed.push_back(start); }

// A bracket completes its sample once on every way out, an exception's
// included, and not at all once released to another owner.
TEST(LatencyTest, BracketCompletesOnEveryWayOutUnlessReleased) {
  g_completed.clear();
  { LatencyBracket done(11, RecordCompleted); }
  try {
    // Destroyed while the exception unwinds, so 22 is recorded before the catch block runs.
    LatencyBracket done(22, RecordCompleted);
    throw std::runtime_error("handler fault");
  } catch (const std::runtime_error&) {
  }
  {
    LatencyBracket done(33, RecordCompleted);
    EXPECT_EQ(done.start(), 33u);
    done.Release();
  }
  EXPECT_EQ(g_completed, (std::vector<uint64_t>{11, 22}));
}

TEST(LatencyTest, CompleteContextMeasuresOnTheSteadyClock) {
  LatencyData ring("Authz");
  uint64_t start = NowMicros();
  // A start 250 microseconds back must give at least 250. The ten extra seconds in the upper bound
  // leave room for a slow machine.
  ring.CompleteContext(start - 250);
  EXPECT_GE(ring.Data[0].load(), 250);
  EXPECT_LT(ring.Data[0].load(), 250 + 10'000'000);

  // A start after the end (the clock went back) adds one second: started a
  // second ahead of the end, the sample is the time the call took.
  ring.CompleteContext(NowMicros() + 1000000);
  // If 3 microseconds pass between the two clock readings, end minus start is 3 - 1000000, and the
  // added second brings it back to 3.
  int64_t wrapped = ring.Data[1].load();
  EXPECT_GE(wrapped, 0);
  EXPECT_LT(wrapped, 10000000);
}

TEST_F(BypassTest, EnableLatencyCalculationEmptiesBothRingsAndGatesSamples) {
  InitBypassPoints(std::nullopt);
  AuthzDone(NowMicros());
  AccessLogDone(NowMicros());
  EXPECT_TRUE(AuthzLatency().GetPercentiles());

  EnableLatencyCalculation(false);
  EXPECT_FALSE(LatencyCalculationEnabled());
  EXPECT_FALSE(AuthzLatency().GetPercentiles());
  EXPECT_FALSE(AccessLatency().GetPercentiles());
  // With sampling off these calls must leave both rings empty.
  AuthzDone(NowMicros());
  AccessLogDone(NowMicros());
  EXPECT_FALSE(AuthzLatency().GetPercentiles());
  EXPECT_FALSE(AccessLatency().GetPercentiles());

  EnableLatencyCalculation(true);
  AuthzDone(NowMicros());
  // The first sample after switching on takes slot 0, so the ring has started over.
  EXPECT_EQ(AuthzLatency().Index.load(), 0u);
  EXPECT_THAT(Messages(), ::testing::Contains("EnableLatencyCalculation: false"));
}

TEST(LatencyTest, JsonForms) {
  LatencyData ring("Access");
  EXPECT_EQ(boost::json::serialize(LatencyPercentilesJson(ring)), R"({"Name":"Access","Percentile":null})");
  auto raw = LatencyDataJson(ring).as_object();
  // 4294967295 is 2^32 - 1, the index before any sample; the first sample wraps it to 0.
  // TotalEntries therefore shows the latest index, which is 1 after two samples.
  EXPECT_EQ(raw.at("TotalEntries").to_number<uint64_t>(), 4294967295u);
  EXPECT_EQ(raw.at("Data").as_array().size(), 2048u);

  // A sample of 0 still yields all four percentiles, but their Value member is left out when it is
  // zero.
  ring.UpdateLatencyData(0);
  EXPECT_EQ(boost::json::serialize(LatencyPercentilesJson(ring)),
            R"({"Name":"Access","Percentile":[{"Percentile":"p99"},{"Percentile":"p95"},)"
            R"({"Percentile":"p90"},{"Percentile":"p85"}]})");
  ring.UpdateLatencyData(42);
  auto p = LatencyPercentilesJson(ring).as_object().at("Percentile").as_array();
  // Two samples put p99 at position 1, since 2 times 0.99 is 1.98, and the sorted list 0, 42 holds
  // 42 there.
  EXPECT_EQ(p[0].as_object().at("Value").to_number<int64_t>(), 42);
  EXPECT_EQ(LatencyDataJson(ring).as_object().at("TotalEntries").to_number<uint64_t>(), 1u);
}

TEST(LatencyTest, ConcurrentSamplesEachTakeTheirOwnSlot) {
  LatencyData ring("Authz");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Every value is unique and above zero; thread 2, for example, writes 2001 to 2500. All
        // 2000 samples fit into the 2048 slots, so none is overwritten by going round.
        ring.UpdateLatencyData(t * 1000 + i + 1);
        // Reads the ring now and then while other threads may be writing to it.
        if (i % 100 == 0) ring.GetPercentiles();
      }
    });
  for (auto& t : threads) t.join();
  // Four threads with 500 samples each make 2000, so the latest index is 1999.
  EXPECT_EQ(ring.Index.load(), 1999u);
  std::vector<int64_t> seen;
  for (uint32_t i = 0; i < 2000; ++i) seen.push_back(ring.Data[i].load());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // no slot written twice
  // A zero would mean a slot that was claimed but never filled.
  EXPECT_GT(seen.front(), 0);
}

}  // namespace
}  // namespace dorrik::bypass
