/*
 * Follows a syslog datagram from the UDP socket to its handler: the choice of format, the dispatch
 * that counts and logs, the pool that deals datagrams in turn to bounded worker queues, and the
 * receiver that reads the socket. Most pools here are never started, so what is offered stays
 * queued and can be counted by worker; the two tests that call Start pass their own dispatch
 * function and wait until it has seen every datagram. Counters outlive a single test, so they are
 * compared with a value read beforehand.
 */
#include "intake/syslog/cef_udp_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/summed_log_line.h"
#include "core/settings/test_support.h"
#include "core/startup/processors.h"
#include "core/stats/stats_records.h"

namespace dorrik::syslog {
namespace {

TEST(SyslogDispatch, FormatByTheFirstHundredBytes) {
  using F = SyslogFormat;
  // A hundred bytes of filler push a marker past the part that is examined, so the FortiWeb and
  // ASM texts behind it count as plain CEF.
  std::string pad(100, 'x');
  // With an origin set, text that is neither LEEF nor FortiWeb goes to the JSON format, even if it
  // starts with CEF:0 or holds ASM:CEF. LEEF counts only at the very start: after a syslog header
  // the same text is CEF or JSON. Whitespace alone is dropped like an empty datagram.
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
  // No marker is present, so this goes to the CEF parser; the next one is taken by the ASM parser,
  // which needs cs3 and finds only src.
  DispatchDatagram("  not cef at all \n", "10.9.9.9:514", "");
  DispatchDatagram("<1>h ASM:CEF:0|F5|ASM|1|2|3|4|src=1", "10.9.9.9:514", "");
  // A failed datagram is counted both as seen and as failed, so each counter rises by 2 for the
  // two.
  EXPECT_EQ(Get(TrafficStats.CEFLogParseFailed), failed + 2);
  EXPECT_EQ(Get(TrafficStats.CEFLogMessages), seen + 2);
  // The logged text has lost the blanks and the newline that surrounded the datagram.
  EXPECT_TRUE(logs.Has("CEF: Failed to parse and normalize CEF log: invalid CEF format: not cef at all from "
                       "10.9.9.9:514"));
  EXPECT_TRUE(logs.Has("ASM CEF: Failed to parse and normalize: ASM CEF: cs3 not found from 10.9.9.9:514"));
  // An unknown origin drops what reaches the JSON handler.
  auto downstream = Get(TrafficStats.DownstreamReqMessages);
  // The handler counts a datagram before it looks at the origin, so the counter rises although
  // "acme" is dropped.
  DispatchDatagram("{\"http_method\":\"GET\"}", "10.9.9.9:514", "acme");
  EXPECT_EQ(Get(TrafficStats.DownstreamReqMessages), downstream + 1);
}

TEST(SyslogWorkers, StrictRoundRobin) {
  SyslogWorkerPool pool(100, 10, "");
  // Nothing drains the queues, so their lengths show the deal: 251 is two full rounds of 100 plus
  // 51, which gives workers 0 to 50 a third datagram.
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

TEST(SyslogWorkers, ThreadsFollowTheProcessorsNeverMoreThanWorkers) {
  const size_t procs = static_cast<size_t>(std::max(1, MaxProcs()));
  EXPECT_EQ(SyslogWorkerPool(100, 10, "").Threads(), std::min<size_t>(procs, 100));
  EXPECT_EQ(SyslogWorkerPool(1, 10, "").Threads(), 1u);
  // A fourth argument sets the thread count in place of the processors, but the worker count still
  // caps it: 7 asked for 3 workers gives 3.
  EXPECT_EQ(SyslogWorkerPool(100, 10, "", 7).Threads(), 7u);
  EXPECT_EQ(SyslogWorkerPool(3, 10, "", 7).Threads(), 3u);
  EXPECT_EQ(SyslogWorkerPool(0, 10, "").Workers(), 1u);  // a queue at least, never a division by zero
}

TEST(SyslogReceiverTest, ReadersAreAtMostOneAProcessor) {
  // The expected count is the smaller of the setting and the processors, with 0 processors taken
  // as 1: a setting of 16 on 4 processors gives 4, and 2 on 0 gives 1.
  struct Case {
    int64_t setting;
    int processors;
    int64_t readers;
  } cases[] = {{2, 1, 1}, {2, 2, 2}, {2, 8, 2}, {2, 0, 1}, {1, 8, 1}, {3, 1, 1}, {5, 8, 5}, {16, 4, 4}};
  for (const Case& c : cases) {
    CefUdpSettings s;
    s.Readers = c.setting;
    EXPECT_EQ(ReaderThreads(s, c.processors), c.readers) << c.setting << " set, " << c.processors << " processors";
  }
}

// A hundred workers on three threads: every datagram runs once, each
// worker's datagrams in the order dealt and one at a time, and never more
// than three at once.
TEST(SyslogWorkers, SharedThreadsServeEveryQueueInOrder) {
  // Each worker is due 3000 / 100 = 30 datagrams. The queues are made kDatagrams long, so none is
  // dropped however far the offering thread runs ahead.
  constexpr int kWorkers = 100, kThreads = 3, kDatagrams = 3000;
  std::mutex mu;
  std::condition_variable done;
  std::map<int, std::vector<int>> seen;  // worker -> datagram numbers as run
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0};
  std::vector<std::atomic<int>> busy(kWorkers);
  int count = 0;
  auto dispatch = [&](std::string_view data, const std::string&, std::string_view) {
    const int n = std::stoi(std::string(data));
    // The deal starts at worker 0 and goes round, so the number alone tells the worker: datagram
    // 207 belongs to worker 7.
    const int w = n % kWorkers;
    // fetch_add returns the count before the addition; anything but 0 means another thread is
    // still inside a datagram of the same worker.
    EXPECT_EQ(busy[w].fetch_add(1), 0) << "worker " << w << " ran two datagrams at once";
    const int now = running.fetch_add(1) + 1;
    // Raises the recorded maximum without a lock: a failed exchange loads the current value into
    // m, and the loop ends once that is at least now.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::yield();
    running.fetch_sub(1);
    busy[w].fetch_sub(1);
    // Taken only after both counters are lowered, so a thread waiting for this lock does not count
    // as running. It guards seen, threads and count.
    std::lock_guard g(mu);
    seen[w].push_back(n);
    threads.insert(std::this_thread::get_id());
    if (++count == kDatagrams) done.notify_all();
  };
  auto pool = std::make_shared<SyslogWorkerPool>(kWorkers, kDatagrams, "", kThreads, dispatch);
  pool->Start();
  for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(pool->Offer({std::to_string(i), {}}));
  std::unique_lock g(mu);
  // The time limit turns a lost datagram into a failure instead of a hang. The lock stays held
  // afterwards, which covers the reads of seen and threads below.
  ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(20), [&] { return count == kDatagrams; })) << count;
  EXPECT_LE(threads.size(), static_cast<size_t>(kThreads));
  EXPECT_LE(most.load(), kThreads);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWorkers));
  for (const auto& [w, ns] : seen) {
    ASSERT_EQ(ns.size(), static_cast<size_t>(kDatagrams / kWorkers)) << w;
    // The k-th datagram of worker w must be w + k * 100, so worker 7 has 7, 107, 207 and so on; a
    // swap or a repeat breaks the sequence.
    for (size_t k = 0; k < ns.size(); ++k) EXPECT_EQ(ns[k], w + static_cast<int>(k) * kWorkers) << w;
  }
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(pool->QueueLength(static_cast<size_t>(w)), 0u);
}

TEST(SyslogWorkers, DropsAreSummedAtErrorLevel) {
  testing::LogCapture logs(log::Level::Error);
  SyslogWorkerPool pool(1, 1, "");
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("10.1.2.3"), 5140);
  pool.Offer({"a", from});
  for (int i = 0; i < 200; ++i) pool.Offer({"b", from});
  log::FlushSummedLogLines(true);
  // The first drop is written at once and the other 199 are held until the flush, which writes
  // them as one line: two lines for 200 drops.
  EXPECT_EQ(logs.Count("CEF: Worker queue full, dropping message from "), 2);
  EXPECT_TRUE(logs.Has("CEF: Worker queue full, dropping message from 10.1.2.3:5140 (199 times since the last line)"));
}

TEST(SyslogWorkers, ByteBoundDropsWhereTheQueueHasRoom) {
  const size_t item = 1000;
  // Room for two datagrams' bytes and a small one in all, while each
  // queue could take ten.
  const size_t limit = 2 * (item + sizeof(cefWorkItem)) + sizeof(cefWorkItem) + 10;
  // A datagram is charged its text plus sizeof(cefWorkItem). Two large ones leave
  // sizeof(cefWorkItem) + 10 bytes free: too little for a third with 1000 bytes of text, enough
  // for the 5 bytes of "small".
  SyslogWorkerPool pool(4, 10, "", 0, nullptr, limit);
  auto dropped = Get(TrafficStats.CEFLogDropped);
  EXPECT_TRUE(pool.Offer({std::string(item, 'a'), {}}));
  EXPECT_TRUE(pool.Offer({std::string(item, 'b'), {}}));
  EXPECT_FALSE(pool.Offer({std::string(item, 'c'), {}}));
  EXPECT_TRUE(pool.Offer({"small", {}}));  // what fits still goes
  EXPECT_EQ(Get(TrafficStats.CEFLogDropped), dropped + 1);
  EXPECT_LE(pool.QueuedBytes(), limit);
  // A datagram larger than the whole bound is dropped, not wrapped round.
  SyslogWorkerPool tiny(1, 10, "", 0, nullptr, 10);
  EXPECT_FALSE(tiny.Offer({std::string(100, 'x'), {}}));
  EXPECT_EQ(tiny.QueuedBytes(), 0u);
}

// What one read brought, dealt at once, goes where dealing it one datagram
// at a time would: the turn, full queues and the byte bound alike, with
// workers that do not divide evenly over the threads.
TEST(SyslogWorkers, DealingAReadAtOnceKeepsTheTurnAndEveryDrop) {
  auto items = [](int from, int to, size_t bytes = 1) {
    std::vector<cefWorkItem> v;
    for (int i = from; i < to; ++i) v.push_back({std::string(bytes, 'a' + i % 26), {}});
    return v;
  };
  {
    SyslogWorkerPool pool(100, 10, "");
    // 30, one single offer and 220 make 251 datagrams, so the queue lengths must equal those in
    // StrictRoundRobin.
    auto first = items(0, 30), rest = items(31, 251);
    EXPECT_EQ(pool.OfferAll(first), 30u);
    // OfferAll takes the datagrams out of the caller's vector, so a caller that needs their number
    // has to read the size beforehand.
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(pool.Offer({"x", {}}));  // the turn goes on between reads
    EXPECT_EQ(pool.OfferAll(rest), 220u);
    for (size_t w = 0; w < 100; ++w) EXPECT_EQ(pool.QueueLength(w), w <= 50 ? 3u : 2u) << w;
  }
  {
    SyslogWorkerPool pool(5, 10, "", 2);  // workers 0, 2, 4 on one thread, 1 and 3 on the other
    auto v = items(0, 7);
    EXPECT_EQ(pool.OfferAll(v), 7u);
    for (size_t w = 0; w < 5; ++w) EXPECT_EQ(pool.QueueLength(w), w < 2 ? 2u : 1u) << w;
  }
  {
    testing::LogCapture logs(log::Level::Error);
    SyslogWorkerPool pool(2, 1, "", 2);
    auto dropped = Get(TrafficStats.CEFLogDropped);
    boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("10.1.2.3"), 5140);
    std::vector<cefWorkItem> v = {{"a", from}, {"b", from}, {"c", from}, {"d", from}, {"e", from}};
    EXPECT_EQ(pool.OfferAll(v), 2u);
    EXPECT_EQ(Get(TrafficStats.CEFLogDropped), dropped + 3);
    EXPECT_EQ(pool.QueuedBytes(), 2 * (1 + sizeof(cefWorkItem)));  // the dropped gave their bytes back
    log::FlushSummedLogLines(true);
    EXPECT_TRUE(logs.Has("CEF: Worker queue full, dropping message from 10.1.2.3:5140"));
  }
  {
    const size_t item = 1000;
    const size_t limit = 2 * (item + sizeof(cefWorkItem)) + sizeof(cefWorkItem) + 10;
    SyslogWorkerPool pool(4, 10, "", 0, nullptr, limit);
    auto dropped = Get(TrafficStats.CEFLogDropped);
    std::vector<cefWorkItem> v = {{std::string(item, 'a'), {}},
                                  {std::string(item, 'b'), {}},
                                  {std::string(item, 'c'), {}},
                                  {"small", {}}};
    EXPECT_EQ(pool.OfferAll(v), 3u);
    EXPECT_EQ(Get(TrafficStats.CEFLogDropped), dropped + 1);
    // The dropped datagram still used up its turn: "small" went to worker 3, not to the queue left
    // empty here.
    EXPECT_EQ(pool.QueueLength(2), 0u);  // the one past the bound
    EXPECT_LE(pool.QueuedBytes(), limit);
  }
}

// Datagrams dealt a read at a time and taken several at once: every one
// runs once, each worker's in the order dealt, and the bytes held go back
// to nothing.
TEST(SyslogWorkers, ReadsDealtAtOnceRunInTheWorkersOrder) {
  constexpr int kWorkers = 7, kThreads = 2, kDatagrams = 2000;
  std::mutex mu;
  std::condition_variable done;
  std::map<int, std::vector<int>> seen;
  int count = 0;
  auto dispatch = [&](std::string_view data, const std::string& sender, std::string_view) {
    EXPECT_EQ(sender, "10.0.0.9:514");
    const int n = std::stoi(std::string(data));
    std::lock_guard g(mu);
    seen[n % kWorkers].push_back(n);
    if (++count == kDatagrams) done.notify_all();
  };
  auto pool = std::make_shared<SyslogWorkerPool>(kWorkers, kDatagrams, "", kThreads, dispatch);
  pool->Start();
  boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("10.0.0.9"), 514);
  for (int i = 0; i < kDatagrams;) {
    std::vector<cefWorkItem> read;
    // i moves together with k, so the bound grows until i reaches a multiple of 45 and then falls
    // back to 1. A read thus holds 45 datagrams, the last one 20, and as 45 is no multiple of 7,
    // successive reads start at different workers.
    for (int k = 0; k < 1 + i % 45 && i < kDatagrams; ++k, ++i) read.push_back({std::to_string(i), from});
    const size_t n = read.size();
    ASSERT_EQ(pool->OfferAll(read), n);
  }
  std::unique_lock g(mu);
  ASSERT_TRUE(done.wait_for(g, std::chrono::seconds(20), [&] { return count == kDatagrams; })) << count;
  for (const auto& [w, ns] : seen)
    for (size_t k = 0; k < ns.size(); ++k) EXPECT_EQ(ns[k], w + static_cast<int>(k) * kWorkers) << w;
  EXPECT_EQ(pool->QueuedBytes(), 0u);
}

// The sender's text is made only for a line that names it, and reads as
// the address did.
TEST(SyslogDispatch, SenderIsNamedOnlyInTheLinesThatSayIt) {
  boost::asio::ip::udp::endpoint v4(boost::asio::ip::make_address("10.9.9.8"), 514);
  boost::asio::ip::udp::endpoint v6(boost::asio::ip::make_address("fe80::1"), 6514);
  EXPECT_EQ(Sender(v4).Text(), "10.9.9.8:514");
  EXPECT_EQ(Sender(v6).Text(), "[fe80::1]:6514");
  EXPECT_EQ(Sender("h:1").Text(), "h:1");
  testing::LogCapture logs(log::Level::Error);
  DispatchDatagram("  not cef either \n", Sender(v6), "");
  EXPECT_TRUE(logs.Has("CEF: Failed to parse and normalize CEF log: invalid CEF format: not cef either from "
                       "[fe80::1]:6514"));
}

// A receive buffer too small for a burst, read only after the burst: the
// kernel drops what does not fit, and the next datagram read carries the
// count. Every datagram sent is either queued or counted.
TEST(SyslogReceiverTest, KernelDropsAreCounted) {
  testing::LogCapture logs(log::Level::Error);
  CefUdpSettings s;
  s.ListenAddress = "127.0.0.1";
  // Port 0 lets the kernel choose a free port, which Port() reports after the bind.
  s.ListenPort = "0";
  s.SocketBufferBytes = 4096;
  SyslogReceiver rx;
  std::string err;
  ASSERT_TRUE(rx.Bind(s, &err)) << err;
  EXPECT_TRUE(logs.Has("CEF: UDP receive buffer: asked 4096 bytes, the kernel granted "));
  ASSERT_NE(rx.Port(), 0);

  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rx.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](int n) {
    std::string d(1000, 'x');
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(::sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1000);
  };
  // Never started and with room for 4000 datagrams, so the pool drops none of the 301 and what was
  // read can be counted from its queues.
  SyslogWorkerPool pool(4, 1000, "");
  auto drops = Get(TrafficStats.SyslogKernelDrops);
  // 300 datagrams of 1000 bytes are far more than the small buffer takes, and nothing reads
  // meanwhile, so part of the burst is lost.
  send(300);
  rx.ReadBatch(pool);  // what the buffer held, taken before any drop
  send(1);
  rx.ReadBatch(pool);  // carries the count
  ::close(tx);
  size_t queued = 0;
  for (size_t w = 0; w < pool.Workers(); ++w) queued += pool.QueueLength(w);
  const uint64_t kernel = Get(TrafficStats.SyslogKernelDrops) - drops;
  EXPECT_GT(kernel, 0u);
  // If 3 of the burst had fitted, 3 + 1 queued and 297 counted would make 301.
  EXPECT_EQ(queued + kernel, 301u);
  EXPECT_TRUE(logs.Has("CEF: the socket's receive buffer was full, datagrams dropped by the kernel (" +
                       std::to_string(kernel) + " datagrams since the last line)"));
}

TEST(SyslogReceiverTest, BindFailureIsSaid) {
  CefUdpSettings s;
  s.ListenAddress = "203.0.113.1";  // not an address of this host
  // With port 0 a busy port cannot be the cause, which leaves the address.
  s.ListenPort = "0";
  SyslogReceiver rx;
  std::string err;
  EXPECT_FALSE(rx.Bind(s, &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
}  // namespace dorrik::syslog
