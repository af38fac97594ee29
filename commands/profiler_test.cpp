/*
 * Checks the profiler's listen address, its HTTP routes and the single slot for CPU profiles. The
 * fixture adds the routes to a router of its own and collects log lines in memory, so requests are
 * dispatched without opening a socket. Call turns the callback reply of an exchange into a return
 * value. The capture test instead runs real threads, because it needs one profile in progress
 * while others are asked for.
 */
#include "commands/profiler.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"

namespace dorrik::commands {
namespace {

// Log level and log output are process-wide, so SetUp saves the level and TearDown puts it back
// for the tests that follow.
class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log::CurrentLevel();
    log::SetLevel(log::Level::Info);
    // The sink captures this and writes to lines_, so TearDown must remove it before the fixture
    // is destroyed.
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
    AddProfilerRoutes(router_);
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    log::SetLevel(level_);
  }
  bool Logged(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Sends one request through the router and blocks until its reply arrives. The reply callback
  // holds a reference to the local promise, which stays valid because the function does not return
  // before answer.get() has the response.
  http::Response Call(std::string method, std::string path, std::string query = {}, std::string body = {}) {
    std::promise<http::Response> done;
    auto answer = done.get_future();
    {
      http::Request rq;
      rq.method = std::move(method);
      rq.path = path;
      rq.query = query;
      // The target carries the query as a client would send it, for example
      // "/debug/pprof/profile?seconds=1"; without a query there is no "?".
      rq.target = query.empty() ? path : path + "?" + query;
      rq.body = std::move(body);
      auto ex = std::make_shared<http::Exchange>(std::move(rq),
                                                 [&done](http::Response&& r) { done.set_value(std::move(r)); });
      router_.Dispatch(ex);
    }
    return answer.get();
  }
  http::Router router_;
  std::vector<std::string> lines_;
  log::Level level_ = log::Level::Info;
};

// An IPv6 host gets brackets in the address but not in the log line: "::1" with port 9300 gives
// "[::1]:9300". Each default must be logged exactly when its option is empty, so the log is
// cleared before each case.
TEST_F(ProfilerTest, AddressDefaultsToLoopbackAndPort9110) {
  struct Case {
    ProfilerOptions o;
    const char* address;
    const char* started;
  } cases[] = {
      {{"", ""}, "127.0.0.1:9110", "profiler started: 127.0.0.1 on port: 9110"},
      {{"9200", "0.0.0.0"}, "0.0.0.0:9200", "profiler started: 0.0.0.0 on port: 9200"},
      {{"9300", "::1"}, "[::1]:9300", "profiler started: ::1 on port: 9300"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    EXPECT_EQ(ProfilerAddress(c.o), c.address);
    EXPECT_TRUE(Logged(c.started)) << c.address;
    EXPECT_EQ(Logged("profiler port not available defaulting to: 9110"), c.o.port.empty());
    EXPECT_EQ(Logged("profiler service name  not available defaulting to: 127.0.0.1"), c.o.host.empty());
  }
}

TEST_F(ProfilerTest, RoutesAnswerAsDocumented) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"GET", "/debug/pprof/", 200, "Types of profiles available"},
      {"GET", "/debug/pprof/heap", 404, "Unknown profile"},
      {"GET", "/debug/pprof/trace", 501, "not offered"},
      {"GET", "/", 200, "Types of profiles available"},
      {"POST", "/dp-profiler", 200, "Types of profiles available"},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
  };
  for (const auto& c : cases) {
    http::Response rs = Call(c.method, c.path);
    EXPECT_EQ(rs.status, c.status) << c.path;
    EXPECT_NE(rs.body.find(c.contains), std::string::npos) << c.path << ": " << rs.body;
  }
  EXPECT_TRUE(Logged("Triggering profiler:"));
}

// 601 is the first value over the limit of 600, and the last value does not fit in 64 bits, so it
// must be refused rather than wrap to a small number.
TEST_F(ProfilerTest, AProfileLongerThanTheLimitIsRefusedWithoutTakingTheSlot) {
  for (const char* q : {"seconds=601", "seconds=99999999", "seconds=999999999999999999999999"}) {
    http::Response rs = Call("GET", "/debug/pprof/profile", q);
    EXPECT_EQ(rs.status, 400) << q;
    EXPECT_NE(rs.body.find("profile duration exceeds the limit of 600 seconds"), std::string::npos) << rs.body;
    EXPECT_FALSE(CpuProfileRunning()) << q;
  }
}

TEST_F(ProfilerTest, CmdlineIsTheArgumentsJoinedByNul) {
  http::Response rs = Call("GET", "/debug/pprof/cmdline");
  EXPECT_EQ(rs.status, 200);
  ASSERT_FALSE(rs.body.empty());
  // NUL stands between arguments and not after the last one.
  EXPECT_NE(rs.body.back(), '\0');
  EXPECT_NE(rs.body.find("commands_tests"), std::string::npos);
}

TEST_F(ProfilerTest, SymbolNamesKnownAddressesAndSkipsOthers) {
  char addr[32];
  // An exported function of the C library, wherever it was loaded.
  std::snprintf(addr, sizeof addr, "%p", dlsym(RTLD_DEFAULT, "getpid"));
  // Of the three tokens only the first is a known address, so the reply must hold exactly one
  // line.
  http::Response rs = Call("POST", "/debug/pprof/symbol", "", std::string(addr) + "+0x1+nonsense");
  EXPECT_EQ(rs.status, 200);
  EXPECT_NE(rs.body.find(std::string(addr) + " "), std::string::npos) << rs.body;
  EXPECT_NE(rs.body.find("getpid"), std::string::npos) << rs.body;
  EXPECT_EQ(std::count(rs.body.begin(), rs.body.end(), '\n'), 1) << rs.body;
}

// Burns CPU until told to stop, so that the profile has samples.
void Spin(const std::atomic<bool>& stop) {
  // volatile keeps the compiler from dropping the additions as unused work.
  volatile uint64_t x = 0;
  while (!stop.load()) x = x + 1;
}

TEST_F(ProfilerTest, OneCpuProfileAtATimeInGperftoolsFormat) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { Spin(stop); });
  std::string err;
  auto first = std::async(std::launch::async, [&] {
    std::string e;
    std::string data = CaptureCpuProfile(std::chrono::milliseconds(300), &e);
    return std::make_pair(data, e);
  });
  while (!CpuProfileRunning()) std::this_thread::yield();
  // The first capture still holds the slot for its 300 ms, so this call must fail at once and set
  // the error; the HTTP route reports the same refusal as 500.
  EXPECT_TRUE(CaptureCpuProfile(std::chrono::milliseconds(1), &err).empty());
  EXPECT_EQ(err, "a CPU profile is already being taken");
  http::Response rs = Call("GET", "/debug/pprof/profile", "seconds=1");
  EXPECT_EQ(rs.status, 500);
  EXPECT_NE(rs.body.find("already being taken"), std::string::npos);

  auto [data, first_err] = first.get();
  // The thread is stopped and joined before the first ASSERT, because a failed ASSERT returns from
  // the test and destroying a joinable std::thread ends the process.
  stop = true;
  busy.join();
  ASSERT_EQ(first_err, "");
  // The legacy CPU profile header: header count 0, header words 3, version 0.
  ASSERT_GE(data.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[3];
  // Copied out because the string's bytes need not be aligned for uintptr_t.
  std::memcpy(words, data.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_FALSE(CpuProfileRunning());
}

}  // namespace
}  // namespace dorrik::commands
