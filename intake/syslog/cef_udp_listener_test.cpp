#include "intake/syslog/cef_udp_listener.h"

#include <gtest/gtest.h>

#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

TEST(SyslogDispatch, FormatByTheFirstHundredBytes) {
  using F = SyslogFormat;
  std::string pad(100, 'x');
  struct Case {
    std::string data;
    bool origin;
    F want;
  } cases[] = {
      {"LEEF:1.0|a|b|c|d|e", false, F::LEEF},
      {"LEEF:1.0|a|b|c|d|e", true, F::LEEF},
      {"<13>Dec 15 h LEEF:1.0|a|b|c|d|e", false, F::CEF},
      {"<13>Dec 15 h LEEF:1.0|a|b|c|d|e", true, F::SyslogJSON},
      {"LEEF", false, F::CEF},
      {"<1>h CEF:0|Fortinet|FortiWeb|7|1|traffic|5|a=1", true, F::FortiwebCEF},
      {"<1>h CEF:0|Fortinet|FortiWeb|7|1|traffic|5|a=1", false, F::FortiwebCEF},
      {pad + "|Fortinet|FortiWeb|", false, F::CEF},
      {"<1>h ASM:CEF:0|F5|ASM|1|2|3|4|cs3=x", false, F::ASMCEF},
      {"<1>h ASM:CEF:0|F5|ASM|1|2|3|4|cs3=x", true, F::SyslogJSON},
      {pad + "ASM:CEF", false, F::CEF},
      {"CEF:0|a|b|c|d|e|f|g=1", true, F::SyslogJSON},
      {" \r\n\t ", false, F::Drop},
      {"", false, F::Drop},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(ClassifyDatagram(c.data, c.origin)), static_cast<int>(c.want)) << c.data;
}

TEST(SyslogDispatch, BlankDatagramLeavesNoTrace) {
  testing::LogCapture logs(log::Level::Trace);
  auto cef = Get(TrafficStats.CEFLogMessages), downstream = Get(TrafficStats.DownstreamReqMessages);
  DispatchDatagram("  \n", "127.0.0.1:1", "");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(Get(TrafficStats.CEFLogMessages), cef);
  EXPECT_EQ(Get(TrafficStats.DownstreamReqMessages), downstream);
}

TEST(SyslogDispatch, ParseFailuresAreCountedAndLogged) {
  testing::LogCapture logs(log::Level::Error);
  auto failed = Get(TrafficStats.CEFLogParseFailed), seen = Get(TrafficStats.CEFLogMessages);
  DispatchDatagram("  not cef at all \n", "10.9.9.9:514", "");
  DispatchDatagram("<1>h ASM:CEF:0|F5|ASM|1|2|3|4|src=1", "10.9.9.9:514", "");
  EXPECT_EQ(Get(TrafficStats.CEFLogParseFailed), failed + 2);
  EXPECT_EQ(Get(TrafficStats.CEFLogMessages), seen + 2);
  EXPECT_TRUE(logs.Has("CEF: Failed to parse and normalize CEF log: invalid CEF format: not cef at all from "
                       "10.9.9.9:514"));
  EXPECT_TRUE(logs.Has("ASM CEF: Failed to parse and normalize: ASM CEF: cs3 not found from 10.9.9.9:514"));
  // An unknown origin drops what reaches the JSON handler.
  auto downstream = Get(TrafficStats.DownstreamReqMessages);
  DispatchDatagram("{\"http_method\":\"GET\"}", "10.9.9.9:514", "acme");
  EXPECT_EQ(Get(TrafficStats.DownstreamReqMessages), downstream + 1);
}

TEST(SyslogWorkers, StrictRoundRobin) {
  SyslogWorkerPool pool(100, 10, "");
  for (int i = 0; i < 251; ++i) pool.Offer({"d" + std::to_string(i), {}});
  for (size_t w = 0; w < 100; ++w) EXPECT_EQ(pool.QueueLength(w), w <= 50 ? 3u : 2u) << w;
}

TEST(SyslogWorkers, FullQueueDropsAlthoughOthersHaveRoom) {
  testing::LogCapture logs(log::Level::Info);
  SyslogWorkerPool pool(2, 1, "");
  auto dropped = Get(TrafficStats.CEFLogDropped);
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("10.1.2.3"), 5140);
  EXPECT_TRUE(pool.Offer({"a", from}));   // worker 0
  EXPECT_TRUE(pool.Offer({"b", from}));   // worker 1
  EXPECT_FALSE(pool.Offer({"c", from}));  // worker 0 again: full
  EXPECT_FALSE(pool.Offer({"d", from}));  // worker 1: full
  EXPECT_EQ(Get(TrafficStats.CEFLogDropped), dropped + 2);
  EXPECT_TRUE(logs.Has("CEF: Worker queue full, dropping message from 10.1.2.3:5140"));
  EXPECT_EQ(SenderText({boost::asio::ip::make_address("::1"), 9}), "[::1]:9");
}

}  // namespace
}  // namespace dorrik::syslog
