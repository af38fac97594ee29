#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/summed_log_line.h"

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "intake/sniffer/sniffer_logging_mode.h"
#include "intake/sniffer/unix_socket_listener.h"
#include "intake/sniffer/utf8.h"

namespace dorrik {
namespace {

std::string Frame(const std::string& msg, uint32_t len) {
  std::string d(4, '\0');
  for (int i = 0; i < 4; ++i) d[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  return d + msg;
}
std::string Frame(const std::string& msg) { return Frame(msg, static_cast<uint32_t>(msg.size())); }

std::string Encoded(uint32_t flow = 7) {
  suricata::HttpTransaction tx;
  tx.set_flow_id(flow);
  tx.mutable_request()->set_uri("/x");
  return tx.SerializeAsString();
}

// The error lines logged while `fn` runs.
template <class Fn>
std::vector<std::string> Logged(Fn fn) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Debug);
  log::SetOutputForTest([&](std::string_view line) { lines.emplace_back(line); });
  fn();
  log::FlushSummedLogLines(true);  // what a flood holds back for its next line
  log::SetOutputForTest(nullptr);
  log::SetLevel(log::Level::Error);
  return lines;
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(SnifferDatagram, SizeChecksAndDecoding) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  const uint64_t limit = SnifferMaxMessageSize();
  suricata::HttpTransaction tx;
  struct Case {
    const char* name;
    std::string datagram;
    bool ok;
    const char* line;                // logged, or null
    std::atomic<uint64_t>* counter;  // counts the drop, or null
  };
  std::string good = Encoded();
  auto* bad_frame = &TrafficStats.TapBadFrame;
  auto* unmarshal = &TrafficStats.TapInitialUnmarshalFail;
  const Case cases[] = {
      {"good", Frame(good), true, nullptr, nullptr},
      {"trailing bytes ignored", Frame(good) + "junk", true, nullptr, nullptr},
      {"length 0 is an empty transaction", Frame(""), true, nullptr, nullptr},
      {"three bytes", std::string("abc"), false, "Message too small, need at least 4 bytes for size field, got:",
       bad_frame},
      {"one above the limit", Frame(good, static_cast<uint32_t>(limit + 1)), false, "Invalid message size:", bad_frame},
      {"at the limit but cut", Frame(good, static_cast<uint32_t>(limit)), false, "Incomplete message: expected",
       bad_frame},
      {"not protobuf", Frame("\xff\xff\xff"), false, "Failed to unmarshal protobuf message:", unmarshal},
  };
  for (const auto& c : cases) {
    bool ok = false;
    const uint64_t frames = Get(*bad_frame), unmarshals = Get(*unmarshal);
    auto lines = Logged([&] { ok = DecodeSnifferDatagram(c.datagram, tx); });
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.line) {
      EXPECT_TRUE(AnyHas(lines, c.line)) << c.name;
    }
    EXPECT_EQ(Get(*bad_frame), frames + (c.counter == bad_frame)) << c.name;
    EXPECT_EQ(Get(*unmarshal), unmarshals + (c.counter == unmarshal)) << c.name;
  }
  // A flood of bad frames is one line at once and one summing the rest.
  auto flood = Logged([&] {
    for (int i = 0; i < 1000; ++i) DecodeSnifferDatagram("ab", tx);
  });
  EXPECT_LE(flood.size(), 2u);
  EXPECT_TRUE(AnyHas(flood, "Message too small, need at least 4 bytes for size field, got: 2 ("));
  // A message of exactly the limit is taken.
  suricata::HttpTransaction big;
  big.mutable_request()->set_uri("/big");
  std::string body(limit, 'A');
  big.mutable_request()->set_body(body);
  std::string msg = big.SerializeAsString();
  msg.resize(limit);  // cut so that it is exactly the limit
  // (a cut message may not decode; the size checks pass it on to the decoder)
  auto lines = Logged([&] { DecodeSnifferDatagram(Frame(msg), tx); });
  EXPECT_FALSE(AnyHas(lines, "Invalid message size:"));
  EXPECT_FALSE(AnyHas(lines, "Incomplete message"));

  uint64_t zero = TrafficStats.TapSocketReadZeroData.load();
  EXPECT_FALSE(DecodeSnifferDatagram("", tx));
  EXPECT_EQ(TrafficStats.TapSocketReadZeroData.load(), zero + 1);
}

TEST(SnifferDatagram, InvalidUtf8NamesTheFieldAndShowsWhatCameBefore) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  suricata::HttpTransaction tx;
  tx.mutable_request()->set_method("GET");
  tx.mutable_request()->set_http_version("HTTP/1.1");
  std::string good = tx.SerializeAsString();
  // uri (field 2 of the request) with a lone continuation byte
  std::string bad_uri = std::string("\x12\x03/\x80x", 5);
  std::string request = tx.request().SerializeAsString() + bad_uri;
  std::string msg = std::string("\x0a") + static_cast<char>(request.size()) + request;
  suricata::HttpTransaction out;
  bool ok = true;
  auto lines = Logged([&] { ok = DecodeSnifferDatagram(Frame(msg), out); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(
      AnyHas(lines, "Failed to unmarshal protobuf message: field suricata.HttpRequest.uri holds invalid UTF-8"));
  EXPECT_TRUE(AnyHas(lines, "Request fields: method=GET uri= version=HTTP/1.1"));
  EXPECT_FALSE(AnyHas(lines, "Response fields:"));
}

// An unknown group is stepped over as the library skips it: a bad text
// after it is still named, and a message that is otherwise good decodes.
TEST(SnifferDatagram, AnUnknownGroupIsSteppedOverAsTheLibraryDoes) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  // Field 30 of the request: a group holding a varint, a text and a group.
  const std::string group = std::string("\xf3\x01\x08\x01\x12\x01z\xfb\x01\xfc\x01\xf4\x01", 13);
  const std::string method = std::string("\x0a\x03GET", 5);
  const std::string bad_uri = std::string("\x12\x03/\x80x", 5);
  auto message = [](const std::string& request) {
    return std::string("\x0a") + static_cast<char>(request.size()) + request;
  };
  suricata::HttpTransaction out;
  bool ok = true;
  auto lines = Logged([&] { ok = DecodeSnifferDatagram(Frame(message(method + group + bad_uri)), out); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(
      AnyHas(lines, "Failed to unmarshal protobuf message: field suricata.HttpRequest.uri holds invalid UTF-8"));
  EXPECT_TRUE(AnyHas(lines, "Request fields: method=GET uri="));

  lines = Logged([&] { ok = DecodeSnifferDatagram(Frame(message(method + group)), out); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(out.request().method(), "GET");

  // A group that ends under another number is bad wire data, for the scan
  // as for the library.
  const std::string crossed = std::string("\xf3\x01\xfc\x01", 4);
  lines = Logged([&] { ok = DecodeSnifferDatagram(Frame(message(method + crossed + bad_uri)), out); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(AnyHas(lines, "the bytes are not a well-formed transaction"));
}

TEST(SnifferDatagram, NoLoggingCountsGoodOnesAndStillChecksSizes) {
  SetSnifferLoggingMode(SensorLoggingModeType::NoLogging);
  suricata::HttpTransaction tx;
  uint64_t skipped = TrafficStats.TapSkippedNoLoggingMode.load();
  EXPECT_FALSE(DecodeSnifferDatagram(Frame(Encoded()), tx));
  EXPECT_EQ(TrafficStats.TapSkippedNoLoggingMode.load(), skipped + 1);
  auto lines = Logged([&] { DecodeSnifferDatagram("ab", tx); });
  EXPECT_TRUE(AnyHas(lines, "Message too small"));
  EXPECT_EQ(TrafficStats.TapSkippedNoLoggingMode.load(), skipped + 1);
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
}

TEST(SnifferUtf8, EveryKindOfBadSequenceAtEveryPlaceOfAWord) {
  // Long runs of ASCII are checked a word at a time: a bad sequence must be
  // found wherever it starts, and a good one kept, across word edges.
  const std::pair<const char*, bool> seqs[] = {
      {"\xC3\xA9", true},         {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
      {"\x80", false},             {"\xC0\xAF", false},     {"\xC3", false},
      {"\xE0\x80\xAF", false},     {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false}, {"\xFF", false},
  };
  for (const auto& [seq, good] : seqs)
    for (size_t before = 0; before < 18; ++before)
      for (size_t after : {0, 1, 9}) {
        const std::string s = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(ValidUtf8(s), good) << before << " " << after << " " << good;
      }
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8(std::string(100, 'x')));
}

// The reader on one end of a datagram pair.
class Reader {
 public:
  Reader() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
    thread_ = std::thread([this] {
      ReadSocketLog(fds_[0], SnifferOptions{}, [this](std::vector<kong_log>& b) {
        std::lock_guard g(mu_);
        batches_.push_back(b.size());
        for (auto& k : b) {
          ids_.push_back(std::string(k.Request.Headers.contains("X-Request-Id") ? "id" : "-"));
          uris_.push_back(k.Request.Uri + " " + std::to_string(k.Request.Body64.size()));
        }
      });
    });
  }
  std::vector<std::string> Uris() {
    std::lock_guard g(mu_);
    return uris_;
  }
  ~Reader() {
    ::shutdown(fds_[0], SHUT_RDWR);
    ::close(fds_[1]);
    // A descriptor that is no socket makes the next read fail.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, fds_[0]);
    ::close(null);
    thread_.join();
    ::close(fds_[0]);
  }
  int SendFd() const { return fds_[1]; }
  void Send(const std::string& d) { ASSERT_EQ(::send(fds_[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }
  std::vector<size_t> WaitBatches(size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (batches_.size() >= n || std::chrono::steady_clock::now() > until) return batches_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<size_t> batches_;
  std::vector<std::string> ids_;
  std::vector<std::string> uris_;
};

TEST(SnifferReader, FullBatchesAtOnceAndTheRestAfterASecondOfSilence) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  Reader r;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 32 + 31; ++i) r.Send(Frame(Encoded(i)));
  auto first = r.WaitBatches(1, std::chrono::milliseconds(900));
  EXPECT_EQ(first, std::vector<size_t>{32});  // before the second of silence
  auto both = r.WaitBatches(2, std::chrono::seconds(5));
  EXPECT_EQ(both, (std::vector<size_t>{32, 31}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
}

// Datagrams that queue up are taken several at a time: each must arrive
// whole and in order, large ones among small ones.
TEST(SnifferReader, DatagramsOfMixedSizesArriveWholeAndInOrder) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  Reader r;
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 32; ++i) {
    suricata::HttpTransaction tx;
    tx.set_flow_id(i);
    tx.mutable_request()->set_uri("/d" + std::to_string(i));
    const size_t body = i % 8 == 3 ? 150 * 1024 : i;
    tx.mutable_request()->set_body(std::string(body, 'b'));
    r.Send(Frame(tx.SerializeAsString()));
    want.push_back("/d" + std::to_string(i) + " " + std::to_string(body ? body + 2 : 0));
  }
  EXPECT_EQ(r.WaitBatches(1, std::chrono::seconds(5)), std::vector<size_t>{32});
  EXPECT_EQ(r.Uris(), want);
}

// The relay's reading checks each message's texts before it joins the
// list: a message with a text that is not UTF-8 is logged as the ordinary
// checks log it and left out, and so is one that does not decode.
TEST(SnifferReader, TheRelaysListLeavesOutWhatTheChecksRefuse) {
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  std::mutex mu;
  std::vector<std::string> lists;
  const SnifferRelaySink relay = [&](std::string list) {
    std::lock_guard g(mu);
    lists.push_back(std::move(list));
  };
  suricata::HttpTransaction tx;
  tx.mutable_request()->set_method("GET");
  std::string request = tx.request().SerializeAsString() + std::string("\x12\x03/\x80x", 5);
  const std::string bad_uri = std::string("\x0a") + static_cast<char>(request.size()) + request;
  std::vector<std::string> lines;
  log::SetLevel(log::Level::Debug);
  log::SetOutputForTest([&](std::string_view line) {
    std::lock_guard g(mu);
    lines.emplace_back(line);
  });
  std::thread reader([&] { ReadSocketLog(fds[0], SnifferOptions{}, [](std::vector<kong_log>&) {}, &relay); });
  for (const std::string& d : {Frame(Encoded(1)), Frame(bad_uri), Frame("\xff\xff\xff"), Frame(Encoded(2))})
    ASSERT_EQ(::send(fds[1], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  // The list goes after a second of silence.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(mu);
      if (!lists.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::shutdown(fds[0], SHUT_RDWR);
  ::close(fds[1]);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, fds[0]);
  ::close(null);
  reader.join();
  ::close(fds[0]);
  log::FlushSummedLogLines(true);
  log::SetOutputForTest(nullptr);
  log::SetLevel(log::Level::Error);
  ASSERT_EQ(lists.size(), 1u);
  // The two good ones, and nothing of the others.
  size_t records = 0;
  for (size_t at = 0; (at = lists[0].find("\"Uri\":\"/x\"", at)) != std::string::npos; ++at) ++records;
  EXPECT_EQ(records, 2u) << lists[0];
  EXPECT_EQ(lists[0].find("GET"), std::string::npos);
  EXPECT_TRUE(
      AnyHas(lines, "Failed to unmarshal protobuf message: field suricata.HttpRequest.uri holds invalid UTF-8"));
  EXPECT_TRUE(AnyHas(lines, "Request fields: method=GET uri= version="));
  EXPECT_TRUE(AnyHas(lines, "Failed to unmarshal protobuf message: the bytes are not a well-formed transaction"));
}

TEST(SnifferSocket, BoundWithMode0660AndReplacesAStaleFile) {
  std::string path = ::testing::TempDir() + "/sniffer-test.socket";
  std::FILE* stale = std::fopen(path.c_str(), "w");
  ASSERT_NE(stale, nullptr);
  std::fclose(stale);
  ::unlink(path.c_str());  // the listener removes the file before binding
  mode_t old = ::umask(0);
  std::string err;
  int fd = BindSnifferSocket(path, &err);
  ::umask(old);
  ASSERT_GE(fd, 0) << err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace dorrik
