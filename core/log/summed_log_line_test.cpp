/*
 * Captures the log output and compares the lines written with the occurrences noted. Most tests
 * force the held count out with a flush instead of waiting for the second to pass; one sleeps to
 * check the path through Note.
 */
#include "core/log/summed_log_line.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/settings/test_support.h"

namespace dorrik::log {
namespace {

TEST(SummedLogLine, FloodBecomesOneLineAndACount) {
  testing::LogCapture logs(Level::Error);
  SummedLogLine line(Level::Error, "bad frame from ");
  for (int i = 0; i < 1000; ++i) line.Note("10.0.0." + std::to_string(i % 7));
  // Only the first is said at once; the rest wait for their second.
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0], "bad frame from 10.0.0.0");
  line.Flush(false);  // not a second yet
  EXPECT_EQ(logs.Messages().size(), 1u);
  line.Flush(true);
  ASSERT_EQ(logs.Messages().size(), 2u);
  // The last index is 999, and 999 % 7 = 5, so the detail is that of the last occurrence held.
  EXPECT_EQ(logs.Messages()[1], "bad frame from 10.0.0.5 (999 times since the last line)");
  line.Flush(true);  // nothing held: nothing said
  EXPECT_EQ(logs.Messages().size(), 2u);
  EXPECT_EQ(line.Total(), 1000u);
}

TEST(SummedLogLine, ANoteAfterItsSecondSaysWhatWasHeld) {
  testing::LogCapture logs(Level::Error);
  SummedLogLine line(Level::Error, "refused ");
  line.Note("a");
  line.Note("b");
  line.Note("c");
  // Just over the one-second interval, so the next Note writes instead of holding.
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  line.Note("d");  // stands for b, c and itself
  ASSERT_EQ(logs.Messages().size(), 2u);
  EXPECT_EQ(logs.Messages()[1], "refused d (3 times since the last line)");
}

TEST(SummedLogLine, AQuantityIsAlwaysSaid) {
  testing::LogCapture logs(Level::Error);
  SummedLogLine line(Level::Error, "kernel dropped", "datagrams");
  line.Note("", 40);
  line.Note("", 2);
  line.Flush(true);
  // With a unit even the first line states its number.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"kernel dropped (40 datagrams since the last line)",
                                                       "kernel dropped (2 datagrams since the last line)"}));
  EXPECT_EQ(line.Total(), 42u);
}

TEST(SummedLogLine, BelowTheLevelCountsButWritesNothing) {
  testing::LogCapture logs(Level::Error);
  SummedLogLine line(Level::Info, "dropped ");
  line.Note();
  line.Note();
  // Goes through the registry, and the held occurrence is used up without a line because the level
  // is off.
  FlushSummedLogLines(true);
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(line.Total(), 2u);
}

TEST(SummedLogLine, ManyThreadsLoseNoCount) {
  testing::LogCapture logs(Level::Error);
  SummedLogLine line(Level::Error, "x");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) line.Note();
    });
  for (auto& t : ts) t.join();
  FlushSummedLogLines(true);
  uint64_t said = 0;
  for (const auto& m : logs.Messages()) {
    auto p = m.find(" (");
    // A line without a count stands for one occurrence. Otherwise the number starts two characters
    // after the match, and stoull stops at the space behind it.
    said += p == std::string::npos ? 1 : std::stoull(m.substr(p + 2));
  }
  // However the threads interleave, the written counts must add up to 4 × 5000.
  EXPECT_EQ(said, 20000u);
  EXPECT_EQ(line.Total(), 20000u);
}

}  // namespace
}  // namespace dorrik::log
