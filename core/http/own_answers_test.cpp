/*
 * Starts a real listener on a loopback port and sends it requests it must refuse by itself, over
 * raw sockets for HTTP/1 and through curl for HTTP/2. Each refusal is checked by the status sent
 * back and by its counter, and the handler must never have run. A burst of bad requests then shows
 * that the log lines are summed.
 */
#include "core/http/own_answers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/http/server.h"
#include "core/http/testutil.h"
#include "core/log/summed_log_line.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {
namespace {

// Sends `bytes` on a new connection; answers what came back until close.
std::string SendAndRead(uint16_t port, const std::string& bytes) {
  int fd = testing::ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  for (size_t at = 0; at < bytes.size();) {
    // The server may answer and close before the whole request is sent; MSG_NOSIGNAL turns the
    // SIGPIPE that would end the test into an error return. The loop then stops, and the answer is
    // still read below.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 50) >= 0) {
    // A poll that timed out leaves revents at 0, so the loop goes back to check the five-second
    // deadline.
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Each answer the listener gives on its own moves its counter once, and
// no handler runs; the lines are summed.
TEST(OwnAnswers, CountedByStatus) {
  dorrik::testing::LogCapture logs(log::Level::Error);
  std::atomic<int> calls{0};
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = [&](const ExchangePtr& ex) {
    calls++;
    ex->response().Set(200, "ok", "text/plain");
  };
  // Lets the curl call below speak HTTP/2 without TLS on the same port.
  o.h2c = true;
  o.body_limit = 1000;
  std::string err;
  auto s = Server::Start(std::move(o), &err);
  ASSERT_TRUE(s) << err;
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, &TrafficStats.ListenerBadRequest},
      {"unknown coding", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400,
       &TrafficStats.ListenerBadRequest},
      {"body over the limit", "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       413, &TrafficStats.ListenerBodyTooLarge},
      {"header block over the limit", "GET /k HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\n",
       431, &TrafficStats.ListenerHeadersTooLarge},
  };
  for (auto& c : cases) {
    // The counters belong to the whole process, so only the difference is compared.
    const uint64_t before = Get(*c.counter);
    std::string got = SendAndRead(s->Port(), c.request);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got.substr(0, 80);
    EXPECT_EQ(Get(*c.counter), before + 1) << c.name;
  }
  // HTTP/2: a body over the limit is refused on its stream.
  const uint64_t before = Get(TrafficStats.ListenerBodyTooLarge);
  // The body goes to /dev/null, which leaves the status code as curl's only output.
  auto r = testing::RunCurl({"--http2-prior-knowledge", "--data-binary", std::string(5000, 'x'), "-o", "/dev/null", "-w",
                             "%{http_code}", testing::Url(s->Port(), "/k")});
  EXPECT_EQ(r.out, "413");
  EXPECT_EQ(Get(TrafficStats.ListenerBodyTooLarge), before + 1);
  EXPECT_EQ(calls.load(), 0);

  // A flood of bad requests is a line a second, not a line each.
  for (int i = 0; i < 20; ++i) SendAndRead(s->Port(), "NOT HTTP\r\n\r\n");
  // Writes out what is still being summed, so that the capture holds it before the checks.
  log::FlushSummedLogLines(true);
  // The two 400 cases above and these 20 make 22 bad requests, which may fall into different
  // seconds; hence up to three lines and not exactly one.
  EXPECT_LE(logs.Count("HTTP: answered 400 Bad Request"), 3);
  EXPECT_TRUE(logs.Has("HTTP: answered 400 Bad Request to a request that could not be read ("));
  s->Stop();
}

}  // namespace
}  // namespace dorrik::http
