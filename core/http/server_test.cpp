#include "core/http/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>

#include "core/guard/exception_handler.h"
#include "core/http/exchange.h"
#include "core/http/grpc_server.h"
#include "core/http/h2_probe.h"
#include "core/http/io.h"
#include "core/http/testutil.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {
namespace {

using testing::ConnectLoopback;
using testing::RunCurl;
using testing::TestData;
using testing::Url;

// Echoes what the server read, one "key=value" line each.
void Echo(const ExchangePtr& ex) {
  const Request& rq = ex->request();
  std::string out = "method=" + rq.method + "\npath=" + rq.path + "\nquery=" + rq.query +
                    "\nproto=" + std::string(ProtocolName(rq.protocol)) +
                    "\nx-test=" + std::string(rq.headers.Value("x-test")) + "\nhost=" + rq.host +
                    "\npeer=" + rq.peer_address + "\nbody=" + rq.body + "\n";
  ex->response().Set(200, std::move(out), "text/plain");
  ex->response().headers.Add("X-Qz-Logging-Level", "default");
}

std::unique_ptr<Server> StartOrDie(ListenerOptions o) {
  o.address = "127.0.0.1:0";
  std::string err;
  auto s = Server::Start(std::move(o), &err);
  EXPECT_TRUE(s) << err;
  return s;
}

TEST(ServerTest, ServesHttp1AndPriorKnowledgeHttp2OnOnePort) {
  Router router;
  ASSERT_TRUE(router.Add("POST", "/echo", Echo));
  ListenerOptions o;
  o.router = &router;
  o.h2c = true;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = RunCurl({flag, "-i", "-H", "X-Test: yes", "--data-binary", "payload",
                      Url(s->Port(), "/echo?sensor=f5&cap=x")});
    ASSERT_EQ(r.exit_code, 0) << flag;
    std::string want_proto = std::string(flag) == "--http1.1" ? "proto=HTTP/1.1" : "proto=HTTP/2.0";
    EXPECT_NE(r.out.find(want_proto), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("method=POST\npath=/echo\nquery=sensor=f5&cap=x\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("x-test=yes\nhost=127.0.0.1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("peer=127.0.0.1\nbody=payload\n"), std::string::npos) << r.out;
    // HTTP/2 sends field names in lower case.
    bool h1 = std::string(flag) == "--http1.1";
    EXPECT_NE(r.out.find(h1 ? "X-Qz-Logging-Level: default" : "x-qz-logging-level: default"),
              std::string::npos) << r.out;
  }
  // Unknown paths and methods.
  auto r = RunCurl({"-o", "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/none")});
  EXPECT_EQ(r.out, "404");
  r = RunCurl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/echo")});
  EXPECT_EQ(r.out, "405");
}

TEST(ServerTest, ListenerWithoutHttp1RefusesHttp1Clients) {
  ListenerOptions o;
  o.handler = Echo;
  o.http1 = false;
  o.h2c = true;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  auto r = RunCurl({"--http1.1", "-w", "%{http_code}", Url(s->Port(), "/x")});
  EXPECT_NE(r.exit_code, 0);
  r = RunCurl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/kong")});
  EXPECT_EQ(r.out, "200");  // every path reaches the one handler
}

TEST(ServerTest, AcceptHookSeesEveryConnection) {
  std::atomic<int> accepted{0};
  ListenerOptions o;
  o.handler = Echo;
  o.http1 = false;
  o.h2c = true;
  o.on_accept = [&] { accepted.fetch_add(1); };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  for (int i = 1; i <= 2; ++i) {
    auto r = RunCurl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/a")});
    EXPECT_EQ(r.out, "200");
    EXPECT_EQ(accepted.load(), i);
  }
  // A client that is refused (no HTTP/2 preface) was still accepted.
  RunCurl({"--http1.1", Url(s->Port(), "/x")});
  EXPECT_EQ(accepted.load(), 3);
}

// The ways a client sends a body (from the file at `path`).
struct BodyCase {
  const char* name;
  std::vector<std::string> args;
};
std::vector<BodyCase> BodyCases(const std::string& path) {
  return {
      {"http1 content-length", {"--http1.1", "--data-binary", "@" + path}},
      {"http1 chunked", {"--http1.1", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + path}},
      {"http1 expect 100", {"--http1.1", "-H", "Expect: 100-continue", "--data-binary", "@" + path}},
      {"http2 content-length", {"--http2-prior-knowledge", "--data-binary", "@" + path}},
      {"http2 no length", {"--http2-prior-knowledge", "-H", "Content-Length:", "--data-binary", "@" + path}},
  };
}

TEST(ServerTest, OversizedBodiesGet413) {
  std::atomic<int> calls{0};
  ListenerOptions o;
  o.handler = [&](const ExchangePtr&) { calls++; };
  o.h2c = true;
  o.body_limit = 1000;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  std::string path = ::testing::TempDir() + "/big_body." + std::to_string(::getpid());
  std::ofstream(path) << std::string(5000, 'x');
  std::string url = Url(s->Port(), "/kong");
  auto cases = BodyCases(path);
  for (auto& c : cases) {
    c.args.insert(c.args.end(), {"-o", "/dev/null", "-w", "%{http_code}", url});
    EXPECT_EQ(RunCurl(c.args).out, "413") << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
  // At the cap exactly the body passes.
  std::ofstream(path) << std::string(1000, 'x');
  EXPECT_EQ(RunCurl({"--data-binary", "@" + path, "-o", "/dev/null", "-w", "%{http_code}", url}).out, "200");
  EXPECT_EQ(calls.load(), 1);
  std::remove(path.c_str());
}

// A route that takes partial bodies gets the first `body_limit` bytes of a
// larger body, marked partial, while the rest is read and dropped (the
// connection serves its next request); other routes still answer 413.
// Both are counted.
TEST(ServerTest, PartialBodyRoutesGetTheFirstBytesOfLargerBodies) {
  auto seen = [](const ExchangePtr& ex) {
    const Request& rq = ex->request();
    ex->response().Set(200, std::to_string(rq.body.size()) + (rq.body_partial ? " partial " : " whole ") +
                                rq.body.substr(0, 3) + rq.body.substr(rq.body.size() - std::min<size_t>(rq.body.size(), 3)));
  };
  Router router;
  ASSERT_TRUE(router.Add("", "/check", seen, {.partial_body = true}));
  ASSERT_TRUE(router.Add("", "/log", seen));
  std::atomic<uint64_t> partial{0}, refused{0};
  ListenerOptions o;
  o.router = &router;
  o.h2c = true;
  o.body_limit = 1000;
  o.body_cap_counters = {&partial, &refused};
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  std::string path = ::testing::TempDir() + "/partial_body." + std::to_string(::getpid());
  {
    std::string body;
    for (int i = 0; body.size() < 5000; ++i) body += std::to_string(i % 10);
    std::ofstream(path) << body;  // "0123456789..." 5000 bytes
  }
  auto cases = BodyCases(path);
  for (auto& c : cases) {
    // Over HTTP/1 two requests on one connection: the second is read right
    // only when the first one's dropped rest was consumed.
    const bool h1 = c.args[0] == "--http1.1";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-w", " %{http_code} %{num_connects}\n", Url(s->Port(), "/check?a")});
    if (h1) args.push_back(Url(s->Port(), "/check?b"));
    auto r = RunCurl(args);
    EXPECT_EQ(r.out, h1 ? "1000 partial 012789 200 1\n1000 partial 012789 200 0\n" : "1000 partial 012789 200 1\n")
        << c.name;
    args = c.args;
    args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/log")});
    EXPECT_EQ(RunCurl(args).out, "413") << c.name;
  }
  EXPECT_EQ(partial.load(), 8u);
  EXPECT_EQ(refused.load(), 5u);
  // At the cap the body is whole.
  std::ofstream(path) << std::string(1000, 'x');
  EXPECT_EQ(RunCurl({"--data-binary", "@" + path, Url(s->Port(), "/check")}).out, "1000 whole xxxxxx");
  EXPECT_EQ(partial.load(), 8u);

  // A listener's own handler takes partial bodies when it says so.
  ListenerOptions h;
  h.handler = seen;
  h.http1 = false;
  h.h2c = true;
  h.partial_bodies = true;
  h.body_limit = 10;
  auto hs = StartOrDie(h);
  ASSERT_TRUE(hs);
  EXPECT_EQ(RunCurl({"--http2-prior-knowledge", "--data-binary", "0123456789abc", Url(hs->Port(), "/any")}).out,
            "10 partial 012789");
  std::remove(path.c_str());
}

// Reads what the peer sends until it closes, or `limit` runs out.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  std::string out;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's
// length unknown: 400 and close, and the body never becomes a request. A
// coding before the chunked one is not undone here: 501 and close.
TEST(ServerTest, TransferEncodingMustEndInChunked) {
  std::atomic<int> calls{0};
  ListenerOptions o;
  o.handler = [&](const ExchangePtr& ex) {
    calls++;
    ex->response().Set(200, "body=" + ex->request().body, "text/plain");
  };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    int status;
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", chunk, 200},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunk, 501},
      {"deflate, then chunked in a field of its own", "Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n",
       chunk, 501},
      {"an unknown coding, chunked", "Transfer-Encoding: x-custom , chunked\r\n", chunk, 501},
      {"empty elements, chunked", "Transfer-Encoding: , chunked\r\n", chunk, 200},
      {"case", "Transfer-Encoding: Chunked\r\n", chunk, 200},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled, 400},
      {"identity", "Transfer-Encoding: identity\r\n", smuggled, 400},
      {"empty", "Transfer-Encoding: \r\n", smuggled, 400},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", smuggled, 400},
      {"identity with a length", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello", 400},
      {"length then identity", "Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "hello", 400},
      {"chunked then identity", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", smuggled, 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunk, 400},
      {"http/1.0 with identity", "Transfer-Encoding: identity\r\n", smuggled, 400},
  };
  for (const auto& c : cases) {
    calls = 0;
    int fd = ConnectLoopback(s->Port());
    ASSERT_GE(fd, 0);
    std::string version = std::string(c.name).rfind("http/1.0", 0) == 0 ? "HTTP/1.0" : "HTTP/1.1";
    std::string req = "POST /kong " + version + "\r\nHost: x\r\n" + c.fields + "\r\n" + c.body;
    // A second, harmless request behind the first: it is served only when
    // the first one was read whole and the connection kept.
    if (c.status == 200) req += "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    bool closed = false;
    std::string got = ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got;
    if (c.status == 200) {
      EXPECT_NE(got.find("body=hello"), std::string::npos) << c.name << ": " << got;
      EXPECT_EQ(calls.load(), 2) << c.name;
    } else {
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer: " << got;
      EXPECT_EQ(calls.load(), 0) << c.name;
    }
  }
}

// A chunked body that breaks its framing is answered 400 before the
// connection closes, and never reaches the handler; one the client cuts
// short gets no answer.
TEST(ServerTest, BrokenChunkedBodiesGet400) {
  std::atomic<int> calls{0};
  ListenerOptions o;
  o.handler = [&](const ExchangePtr& ex) {
    calls++;
    ex->response().Set(200, "body=" + ex->request().body, "text/plain");
  };
  o.h2c = true;  // the probe in front of HTTP/1 changes nothing
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string body;
    bool shut;  // the client ends its side after the bytes
    int status;  // 0: closed without an answer
  } cases[] = {
      {"not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n", false, 400},
      {"negative", "-5\r\nhello\r\n0\r\n\r\n", false, 400},
      {"too large for 64 bits", "1ffffffffffffffff\r\nhello\r\n0\r\n\r\n", false, 400},
      {"no line end after the data", "5\r\nhelloXX0\r\n\r\n", false, 400},
      {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", false, 400},
      {"cut short", "5\r\nhel", true, 0},
      {"whole", "5\r\nhello\r\n0\r\n\r\n", false, 200},
  };
  for (const auto& c : cases) {
    calls = 0;
    int fd = ConnectLoopback(s->Port());
    ASSERT_GE(fd, 0);
    std::string req = "POST /kong HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    if (c.shut) ::shutdown(fd, SHUT_WR);
    bool closed = false;
    std::string got = ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got;
    }
    EXPECT_EQ(calls.load(), c.status == 200 ? 1 : 0) << c.name;
  }
}

// Sends `bytes` on a new connection and answers all the server sent back
// until it closed.
std::string Exchange1(uint16_t port, const std::string& bytes) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before reading it all
    at += static_cast<size_t>(n);
  }
  bool closed = false;
  std::string got = ReadUntilClosed(fd, std::chrono::seconds(5), &closed);
  ::close(fd);
  return got;
}

std::string Post1(size_t length, bool chunked) {
  std::string body(length, 'b');
  std::string head = "POST /kong HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
  char size[32];
  std::snprintf(size, sizeof size, "%zx", length);
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The bodies being read share one budget over every connection: a body
// that cannot fit is answered 503 and counted, a declared one waits a
// while for room first, and what a body held is given back.
TEST(ServerTest, RequestBodiesShareOneBudget) {
  RequestBudget budget(64 * 1024);
  std::atomic<int> calls{0};
  ListenerOptions o;
  o.handler = [&](const ExchangePtr& ex) {
    calls++;
    ex->response().Set(200, "got " + std::to_string(ex->request().body.size()), "text/plain");
  };
  o.h2c = true;
  o.request_budget = &budget;
  o.body_timeout = std::chrono::seconds(4);  // a declared body waits 1 s for room
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  std::string path = ::testing::TempDir() + "/budget_body." + std::to_string(::getpid());
  struct Case {
    const char* name;
    size_t length;
    bool chunked;
    bool http2;
    int status;
  } cases[] = {
      {"http1 declared, fits", 40000, false, false, 200},
      {"http1 chunked, fits", 40000, true, false, 200},
      {"http2 declared, fits", 40000, false, true, 200},
      {"http2 undeclared, fits", 40000, true, true, 200},
      {"http1 declared over the budget", 100000, false, false, 503},
      {"http1 chunked over the budget", 100000, true, false, 503},
      {"http2 declared over the budget", 100000, false, true, 503},
      {"http2 undeclared over the budget", 100000, true, true, 503},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    calls = 0;
    const uint64_t before = budget.Refused();
    if (c.http2) {
      std::ofstream(path) << std::string(c.length, 'b');
      std::vector<std::string> args = {"--http2-prior-knowledge", "--data-binary", "@" + path, "-o", "/dev/null",
                                       "-w", "%{http_code}", Url(s->Port(), "/kong")};
      if (c.chunked) args.insert(args.begin(), {"-H", "Content-Length:"});
      EXPECT_EQ(RunCurl(args).out, std::to_string(c.status)) << c.name;
    } else {
      std::string got = Exchange1(s->Port(), Post1(c.length, c.chunked));
      EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << got;
      if (c.status == 200) {
        EXPECT_NE(got.find("got " + std::to_string(c.length)), std::string::npos) << c.name;
      }
    }
    EXPECT_EQ(calls.load(), c.status == 200 ? 1 : 0) << c.name;
    EXPECT_EQ(budget.Refused(), before + (c.status == 503 ? 1 : 0)) << c.name;
    refused = budget.Refused();
  }
  std::remove(path.c_str());

  // One body holds most of the room while it trickles in.
  int slow = ConnectLoopback(s->Port());
  ASSERT_GE(slow, 0);
  std::string slow_req = Post1(40000, false);
  const size_t head_end = slow_req.find("\r\n\r\n") + 4;
  ASSERT_EQ(::send(slow, slow_req.data(), head_end + 10, 0), ssize_t(head_end + 10));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (budget.InUse() < 40000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(budget.InUse(), 40000u);
  // A second declared body finds no room: it waits, unread, then is refused.
  std::string got = Exchange1(s->Port(), Post1(40000, false));
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  EXPECT_EQ(budget.Refused(), refused + 1);
  // A third is sent while the first is still unfinished; it is served
  // once the first is whole and has given its share back.
  int third = ConnectLoopback(s->Port());
  ASSERT_GE(third, 0);
  std::string third_req = Post1(30000, false);
  ASSERT_EQ(::send(third, third_req.data(), third_req.size(), 0), ssize_t(third_req.size()));
  ASSERT_EQ(::send(slow, slow_req.data() + head_end + 10, slow_req.size() - head_end - 10, 0),
            ssize_t(slow_req.size() - head_end - 10));
  bool closed = false;
  got = ReadUntilClosed(slow, std::chrono::seconds(5), &closed);
  EXPECT_NE(got.find("got 40000"), std::string::npos) << got;
  got = ReadUntilClosed(third, std::chrono::seconds(5), &closed);
  EXPECT_NE(got.find("got 30000"), std::string::npos) << got;
  ::close(slow);
  ::close(third);
  EXPECT_EQ(budget.Refused(), refused + 1);
  EXPECT_EQ(budget.InUse(), 0u);
}

// True when the peer closes the socket before `limit` runs out.
bool ClosedByPeer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

TEST(ServerTest, SilentAndSlowClientsAreCutOff) {
  for (bool h2c : {false, true}) {
    ListenerOptions o;
    o.handler = Echo;
    o.h2c = h2c;
    o.header_timeout = std::chrono::milliseconds(200);
    o.body_timeout = std::chrono::milliseconds(200);
    o.idle_timeout = std::chrono::milliseconds(300);
    auto s = StartOrDie(o);
    ASSERT_TRUE(s);
    struct Case {
      const char* name;
      std::string send;
    } cases[] = {
        {"silent", ""},
        {"header never finished", "POST /kong HTTP/1.1\r\nHost: x\r\n"},
        {"body never finished", "POST /kong HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
        {"idle after a request", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"http2 preface, then silence", std::string(detail::kH2Preface)},
    };
    for (const auto& c : cases) {
      if (!h2c && c.send.rfind("PRI", 0) == 0) continue;
      int fd = ConnectLoopback(s->Port());
      ASSERT_GE(fd, 0);
      if (!c.send.empty()) {
        ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), 0), ssize_t(c.send.size()));
      }
      EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(5))) << c.name << " h2c=" << h2c;
      ::close(fd);
    }
  }
}

// Before its first request a connection has the header time-out from its
// start, not the idle time-out, and trickling bytes do not extend it.
TEST(ServerTest, FirstRequestHeaderTimeOutRunsFromAccept) {
  for (bool h2c : {false, true}) {
    ListenerOptions o;
    o.handler = Echo;
    o.h2c = h2c;
    o.header_timeout = std::chrono::milliseconds(300);
    o.idle_timeout = std::chrono::seconds(60);
    auto s = StartOrDie(o);
    ASSERT_TRUE(s);
    for (bool trickle : {false, true}) {
      auto start = std::chrono::steady_clock::now();
      int fd = ConnectLoopback(s->Port());
      ASSERT_GE(fd, 0);
      bool closed = false;
      if (trickle) {
        const std::string head = "POST /kong HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 40 && !closed; ++i) {
          if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) closed = true;
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) > 0) closed = true;
        }
      } else {
        closed = ClosedByPeer(fd, std::chrono::seconds(4));
      }
      auto took = std::chrono::steady_clock::now() - start;
      ::close(fd);
      EXPECT_TRUE(closed) << "h2c=" << h2c << " trickle=" << trickle;
      EXPECT_LT(took, std::chrono::seconds(3)) << "h2c=" << h2c << " trickle=" << trickle;
    }
  }
}

// Out of descriptors, the accept loop logs once and pauses; the client
// waits in the backlog and is served once descriptors are free again.
// Answers what went wrong, empty when all went as it should.
std::string OutOfDescriptorsScenario() {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest([&](std::string_view l) {
    std::lock_guard g(lines_mu);
    lines.emplace_back(l);
  });
  auto count = [&](std::string_view what) {
    std::lock_guard g(lines_mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  ListenerOptions o;
  o.handler = Echo;
  o.address = "127.0.0.1:0";
  std::string err;
  auto s = Server::Start(o, &err);
  if (!s) return "start: " + err;
  // Leave no descriptor free but the one the client takes: the kernel
  // completes the connection, the server cannot accept it. Nothing else in
  // this process opens or closes descriptors meanwhile.
  struct rlimit before;
  if (getrlimit(RLIMIT_NOFILE, &before) != 0) return "getrlimit";
  struct rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit";
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  if (filler.empty()) return "no descriptor to fill";
  ::close(filler.back());
  filler.pop_back();
  int client = ConnectLoopback(s->Port());
  if (client < 0) return "connect";
  const std::string req = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(client, req.data(), req.size(), 0) != ssize_t(req.size())) return "send";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count("accept failed: ") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the loop try a few more times (50, 100, 150 ms apart): still one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (setrlimit(RLIMIT_NOFILE, &before) != 0) return "setrlimit back";
  for (int fd : filler) ::close(fd);
  bool closed = false;
  std::string got = ReadUntilClosed(client, std::chrono::seconds(5), &closed);
  ::close(client);
  s->Stop();
  std::string problems;
  if (got.rfind("HTTP/1.1 200 ", 0) != 0) problems += "answer: " + got + "\n";
  if (auto n = count("accept failed: "); n != 1) problems += "failure lines: " + std::to_string(n) + "\n";
  if (auto n = count("accepting again after "); n != 1) problems += "resume lines: " + std::to_string(n) + "\n";
  log::SetOutputForTest(nullptr);
  if (!problems.empty()) for (auto& l : lines) problems += "log: " + l + "\n";
  return problems;
}

// Runs in a process of its own (the test binary started again for this
// test alone), so that no other test's connections or files take or free
// descriptors while this one holds them all.
TEST(ServerTest, AcceptOutOfDescriptorsPausesWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems = OutOfDescriptorsScenario();
        std::fprintf(stderr, "%s", problems.empty() ? "scenario passed\n" : problems.c_str());
        std::fflush(stderr);
        ::_exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "scenario passed");
}

TEST(ServerTest, HandlersAnswerEarlyDeferredOrNotAtAll) {
  Router router;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();  // one per answer below
  // Shared with the detached worker, which may still write it after the
  // test has returned.
  auto early_done = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(router.Add("POST", "/early", [&](const ExchangePtr& ex) {
    ex->response().Set(200, "OK");
    ex->Send();
    ex->response().Set(500, "too late");  // ignored once sent
    // Keep the exchange: the answer is already on its way.
    std::thread([ex, early_done, f = release] {
      f.wait();
      *early_done = true;
    }).detach();
  }));
  std::atomic<std::thread::id> worker_thread{};
  ASSERT_TRUE(router.Add("POST", "/blocking", Blocking([&](const Request& rq, Response& rs) {
    worker_thread = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // stands for the pipeline
    rs.Set(401, "Unauthorized by Tervolan: " + rq.body);
  })));
  ASSERT_TRUE(router.Add("POST", "/nothing", [](const ExchangePtr&) {}));
  ASSERT_TRUE(router.Add("POST", "/throws", [](const ExchangePtr& ex) {
    ex->response().Set(201, "half");
    throw std::runtime_error("boom");
  }));
  ListenerOptions o;
  o.router = &router;
  o.h2c = true;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = RunCurl({flag, "-d", "x", "-w", " %{http_code}", Url(s->Port(), "/early")});
    EXPECT_EQ(r.out, "OK 200") << flag;
    r = RunCurl({flag, "-d", "abc", "-w", " %{http_code}", Url(s->Port(), "/blocking")});
    EXPECT_EQ(r.out, "Unauthorized by Tervolan: abc 401") << flag;
    EXPECT_NE(worker_thread.load(), std::thread::id{});
    r = RunCurl({flag, "-d", "x", "-w", "[%{http_code}]", Url(s->Port(), "/nothing")});
    EXPECT_EQ(r.out, "[200]") << flag;
    r = RunCurl({flag, "-d", "x", "-w", "[%{http_code}]", Url(s->Port(), "/throws")});
    EXPECT_EQ(r.out, "Internal Server Error[500]") << flag;
  }
  EXPECT_FALSE(early_done->load());  // both answers came before the work ended
  released.set_value();
}

// A failure that escapes a handler is the exception guard's to decide: with
// the handling switch on it is answered 500, counted and kept under "HTTP",
// whether the handler ran on the I/O thread or on a worker; with it off it
// ends the process.
TEST(ServerTest, AFailureEscapingAHandlerIsStoppedOnlyWhileHandlingIsOn) {
  auto routes = [](Router& router) {
    router.Add("POST", "/in-place", [](const ExchangePtr&) { throw std::runtime_error("in place failed"); });
    router.Add("POST", "/on-worker", Blocking([](const Request&, Response&) {
      throw std::runtime_error("on worker failed");
    }));
  };
  guard::ResetExceptionsForTest();
  {
    Router router;
    routes(router);
    ListenerOptions o;
    o.router = &router;
    auto s = StartOrDie(o);
    ASSERT_TRUE(s);
    const uint64_t before = TrafficStats.UnknownErrors.load();
    for (auto [path, message] : {std::pair{"/in-place", "msg:\nin place failed\n"},
                                 std::pair{"/on-worker", "msg:\non worker failed\n"}}) {
      auto r = RunCurl({"-d", "x", "-w", "[%{http_code}]", Url(s->Port(), path)});
      EXPECT_EQ(r.out, "Internal Server Error[500]") << path;
      auto kept = guard::GetExceptions();
      ASSERT_EQ(kept.count("HTTP"), 1u) << path;
      EXPECT_EQ(kept["HTTP"].rfind(message, 0), 0u) << kept["HTTP"];
    }
    EXPECT_EQ(TrafficStats.UnknownErrors.load(), before + 2);
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* path : {"/in-place", "/on-worker"}) {
    EXPECT_DEATH(
        {
          guard::SetExceptionHandling(false);
          Router router;
          routes(router);
          ListenerOptions o;
          o.router = &router;
          o.address = "127.0.0.1:0";
          std::string err;
          auto s = Server::Start(o, &err);
          if (s) RunCurl({"-d", "x", Url(s->Port(), path)});
          ::_exit(0);  // still alive: the failure was stopped
        },
        "failed")
        << path;
  }
  guard::ResetExceptionsForTest();
}

// A flood of log work fills the general pool; an in-line check still gets
// its verdict, from its own pool.
TEST(ServerTest, ChecksAreAnsweredWhileTheGeneralPoolIsFull) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  // More blockers than the general pool has threads by default.
  const unsigned blockers = 4 * std::max(1u, std::thread::hardware_concurrency()) + 16;
  auto started = std::make_shared<std::atomic<unsigned>>(0);
  for (unsigned i = 0; i < blockers; ++i) {
    PostToWorker([release, started] {
      ++*started;
      release.wait();
    });
  }
  auto answered = std::make_shared<std::promise<Response>>();
  auto f = answered->get_future();
  auto ex = std::make_shared<Exchange>(Request{}, [answered](Response&& r) { answered->set_value(std::move(r)); });
  RunCheckOnWorker(std::move(ex), [](Exchange& e) { e.response().Set(403, "denied"); });
  const bool in_time = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_LT(started->load(), blockers);  // the general pool was full meanwhile
  released.set_value();
  ASSERT_TRUE(in_time);
  Response r = f.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "denied");
}

TEST(ServerTest, KeepsConnectionsAliveAcrossRequests) {
  std::mutex mu;
  std::multiset<uint16_t> ports;
  ListenerOptions o;
  o.handler = [&](const ExchangePtr& ex) {
    std::lock_guard lock(mu);
    ports.insert(ex->request().peer_port);
  };
  o.h2c = true;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  std::string a = Url(s->Port(), "/1"), b = Url(s->Port(), "/2"), c = Url(s->Port(), "/3");
  // curl for HTTP/1.1 in sequence, nghttp for HTTP/2 streams side by side.
  std::vector<std::string> commands = {
      "curl -s --http1.1 " + a + " " + b + " " + c,
      "nghttp -n " + a + " " + b + " " + c,
  };
  for (const auto& cmd : commands) {
    {
      std::lock_guard lock(mu);
      ports.clear();
    }
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    std::lock_guard lock(mu);
    ASSERT_EQ(ports.size(), 3u) << cmd;
    EXPECT_EQ(ports.count(*ports.begin()), 3u) << cmd << ": one connection for all three";
  }
}

// Reads one response (status line, header, Content-Length body) from `fd`,
// keeping what follows in `pending`. "" when none came within 60 s (a
// sanitizer build takes half a minute for the 16 MiB answer below).
std::string ReadOneResponse(int fd, std::string& pending) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  for (;;) {
    size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = pending.find("Content-Length: ");
      // Only the head is copied: the body may be megabytes, read 64 KiB at a time.
      size_t length = at < head_end ? std::stoul(pending.substr(at + 16, head_end - (at + 16))) : 0;
      if (pending.size() >= head_end + 4 + length) {
        std::string one = pending.substr(0, head_end + 4 + length);
        pending.erase(0, one.size());
        return one;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= end) return "";
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending.append(buf, static_cast<size_t>(n));
  }
}

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// Answers reach the client whole and in order on a kept-alive connection,
// whether a worker writes them itself, the handler answers on the
// connection's thread, or the socket takes only part at once and the
// connection's thread writes the rest; and a request that comes in pieces
// is read whole.
TEST(ServerTest, AnswersArriveWholeAndInOrder) {
  auto answer = [](Exchange& e) {
    size_t size = e.request().query.empty() ? 2 : std::stoul(e.request().query);
    std::string body(size, 'x');
    for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    e.response().Set(200, std::move(body), "text/plain");
    e.response().headers.Add("X-Path", e.request().path);
  };
  ListenerOptions on_worker;
  on_worker.handler = [answer](const ExchangePtr& ex) {
    RunOnWorker(ex, [answer](Exchange& e) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader waits meanwhile
      answer(e);
    });
  };
  ListenerOptions on_io;
  on_io.handler = [answer](const ExchangePtr& ex) {
    answer(*ex);
    ex->Send();
  };
  for (auto* o : {&on_worker, &on_io}) {
    const std::string where = o == &on_worker ? "worker: " : "I/O thread: ";
    auto s = StartOrDie(*o);
    ASSERT_TRUE(s);
    auto expect_body = [](size_t size) {
      std::string body(size, 'x');
      for (size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
      return body;
    };
    struct Step {
      std::string send;             // sent at once
      std::vector<std::string> paths;  // the answers expected, in order
      std::vector<size_t> sizes;
      bool slow_reader = false;     // wait before reading: the socket fills
    };
    const size_t big = 16u << 20;
    struct Case {
      const char* name;
      std::vector<Step> steps;
      bool half_close = false;  // shut the client's side after the last request
      bool closed_after = false;
    } cases[] = {
        {"one after another", {{Get("/1"), {"/1"}, {2}}, {Get("/2"), {"/2"}, {2}}, {Get("/3"), {"/3"}, {2}}}},
        {"pipelined", {{Get("/a") + Get("/b?5") + Get("/c"), {"/a", "/b", "/c"}, {2, 5, 2}}}},
        {"more than the socket takes, then a small one",
         {{Get("/big?" + std::to_string(big)), {"/big"}, {big}, true}, {Get("/small"), {"/small"}, {2}}}},
        {"client ends its side while the worker runs", {{Get("/h"), {"/h"}, {2}}}, true, true},
        {"connection close", {{Get("/c", "Connection: close\r\n"), {"/c"}, {2}}}, false, true},
        {"requests in pieces",
         {{Get("/1"), {"/1"}, {2}},
          {"GET /p HTTP/1.1\r\nHo", {}, {}},
          {"st: t\r\nContent-Length: 4\r\n\r\nab", {}, {}},
          {"cd", {"/p"}, {2}},
          {Get("/2"), {"/2"}, {2}}}},
    };
    for (const auto& c : cases) {
      int fd = ConnectLoopback(s->Port());
      ASSERT_GE(fd, 0);
      std::string pending;
      for (size_t st = 0; st < c.steps.size(); ++st) {
        const Step& step = c.steps[st];
        ASSERT_EQ(::send(fd, step.send.data(), step.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(step.send.size()));
        if (c.half_close && st + 1 == c.steps.size()) ::shutdown(fd, SHUT_WR);
        if (step.slow_reader) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A piece without an answer is read on its own before the next one.
        if (step.paths.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (size_t i = 0; i < step.paths.size(); ++i) {
          std::string r = ReadOneResponse(fd, pending);
          ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << where << c.name << ": " << r.substr(0, 200);
          EXPECT_NE(r.find("X-Path: " + step.paths[i] + "\r\n"), std::string::npos) << where << c.name << ": " << i;
          EXPECT_TRUE(r.size() >= step.sizes[i] && r.compare(r.size() - step.sizes[i], step.sizes[i],
                                                             expect_body(step.sizes[i])) == 0)
              << where << c.name << ": body of " << step.paths[i];
        }
      }
      EXPECT_EQ(pending, "") << where << c.name;
      if (c.closed_after) {
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(fd, std::chrono::seconds(5), &closed), "") << where << c.name;
        EXPECT_TRUE(closed) << where << c.name;
      }
      ::close(fd);
    }
  }
}

// A check runs on the thread that read it while another thread takes over
// that thread's connections: a check that runs long holds no other
// connection, over HTTP/1 or HTTP/2, and those get their own checks
// answered meanwhile.
TEST(ServerTest, ALongCheckHoldsNoOtherConnection) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  ListenerOptions o;
  o.h2c = true;
  o.handler = [release](const ExchangePtr& ex) {
    const bool hold = ex->request().path == "/hold";
    RunCheckOnWorker(ex, [hold, release](Exchange& e) {
      if (hold) release.wait();
      e.response().Set(200, hold ? "held" : "fast " + e.request().path);
    });
  };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  int held = ConnectLoopback(s->Port());
  ASSERT_GE(held, 0);
  const std::string hold = Get("/hold");
  ASSERT_EQ(::send(held, hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  // Connections go round the I/O contexts: enough of them meet the held one.
  const unsigned conns = 2 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  for (unsigned i = 0; i < conns; ++i) {
    const std::string path = "/f" + std::to_string(i);
    if (i % 2 == 0) {
      int fd = ConnectLoopback(s->Port());
      ASSERT_GE(fd, 0);
      std::string pending;
      for (int k = 0; k < 2; ++k) {
        const std::string rq = Get(path);
        ASSERT_EQ(::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rq.size()));
        std::string r = ReadOneResponse(fd, pending);
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << ": " << r;
        EXPECT_TRUE(r.ends_with("\r\n\r\nfast " + path)) << path << ": " << r;
      }
      ::close(fd);
    } else {
      auto r = RunCurl({"--http2-prior-knowledge", Url(s->Port(), path)});
      EXPECT_EQ(r.out, "fast " + path);
    }
  }
  released.set_value();
  std::string pending;
  std::string r = ReadOneResponse(held, pending);
  EXPECT_TRUE(r.ends_with("\r\n\r\nheld")) << r;
  ::close(held);
}

// Checks read together run one after another on the thread that read them,
// but one that waits behind a check that runs long goes to another thread:
// here the held stream is released only by the check of the stream sent
// beside it on the same connection.
TEST(ServerTest, ACheckReadWithALongOneDoesNotWaitForIt) {
  auto fast_ran = std::make_shared<std::promise<void>>();
  std::shared_future<void> fast_done = fast_ran->get_future().share();
  ListenerOptions o;
  o.h2c = true;
  o.handler = [fast_ran, fast_done](const ExchangePtr& ex) {
    const bool hold = ex->request().path == "/hold";
    RunCheckOnWorker(ex, [hold, fast_ran, fast_done](Exchange& e) {
      if (hold) {
        const bool released = fast_done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        e.response().Set(200, released ? "held" : "held alone", "text/plain");
        return;
      }
      fast_ran->set_value();
      e.response().Set(200, "fast", "text/plain");
    });
  };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  // nghttp sends both streams' headers in one write, after the preface.
  const std::string cmd = "nghttp " + Url(s->Port(), "/hold") + " " + Url(s->Port(), "/fast") + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  EXPECT_NE(out.find("held"), std::string::npos) << out;
  EXPECT_EQ(out.find("held alone"), std::string::npos) << out;
  EXPECT_NE(out.find("fast"), std::string::npos) << out;
}

// Many clients at once, each check taking a varying while: every answer
// reaches its own request, whichever thread reads, checks and writes.
TEST(ServerTest, ChecksOfManyClientsAreAnsweredInOrder) {
  ListenerOptions o;
  o.h2c = true;
  o.handler = [](const ExchangePtr& ex) {
    RunCheckOnWorker(ex, [](Exchange& e) {
      const std::string& q = e.request().query;
      unsigned n = q.empty() ? 0 : static_cast<unsigned>(std::stoul(q));
      if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (n % 5)));
      e.response().Set(200, e.request().path + "?" + q, "text/plain");
    });
  };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  constexpr int kClients = 8, kEach = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = ConnectLoopback(s->Port());
      if (fd < 0) {
        wrong += kEach;
        return;
      }
      std::string pending;
      for (int i = 0; i < kEach; ++i) {
        const std::string want = "/c" + std::to_string(c) + "?" + std::to_string(i);
        const std::string rq = Get(want);
        if (::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rq.size())) {
          ++wrong;
          break;
        }
        if (!ReadOneResponse(fd, pending).ends_with("\r\n\r\n" + want)) ++wrong;
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // And HTTP/2 streams side by side on one connection.
  std::string cmd = "nghttp -n";
  for (int i = 0; i < 20; ++i) cmd += " " + Url(s->Port(), "/h?" + std::to_string(i));
  EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
}

TEST(ServerTest, RoutesAddedWhileServingAnswer) {
  Router router;
  ListenerOptions o;
  o.router = &router;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  std::string url = Url(s->Port(), "/late");
  EXPECT_EQ(RunCurl({"-o", "/dev/null", "-w", "%{http_code}", url}).out, "404");
  ASSERT_TRUE(router.Add("", "/late", [](const ExchangePtr& ex) { ex->response().Set(200, "late"); }));
  EXPECT_EQ(RunCurl({url}).out, "late");
}

TEST(ServerTest, StopClosesListenerAndConnectionsAndWaitReturns) {
  ListenerOptions o;
  o.handler = Echo;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  int fd = ConnectLoopback(s->Port());
  ASSERT_GE(fd, 0);
  auto waited = std::async(std::launch::async, [&] { return s->Wait(); });
  s->Stop();
  EXPECT_EQ(waited.get(), "");
  EXPECT_TRUE(ClosedByPeer(fd, std::chrono::seconds(5)));
  ::close(fd);
  EXPECT_LT(ConnectLoopback(s->Port()), 0);
}

TEST(ServerTest, BadAddressesAndBusyPortsAreErrors) {
  std::string err;
  for (const char* addr : {"9004", ":99999", ":x", "nohost.invalid.:80"}) {
    ListenerOptions o;
    o.address = addr;
    EXPECT_FALSE(Server::Start(o, &err)) << addr;
    EXPECT_FALSE(err.empty()) << addr;
  }
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  auto s = Server::Start(o, &err);
  ASSERT_TRUE(s);
  o.address = "127.0.0.1:" + std::to_string(s->Port());
  EXPECT_EQ(Serve(o).find("listen tcp 127.0.0.1:"), 0u);
}

// gRPC and HTTP on one port: the health service stands for any gRPC service.
TEST(ServerTest, OnePortSplitsGrpcFromHttp) {
  grpc::EnableDefaultHealthCheckService(true);
  GrpcServerOptions g;
  g.reflection = true;
  std::string err;
  auto grpc_server = StartGrpcServer(g, &err);
  ASSERT_TRUE(grpc_server) << err;

  Router router;
  ASSERT_TRUE(router.Add("POST", "/v1/traces", Echo));
  ListenerOptions o;
  o.router = &router;
  o.h2c = true;
  o.grpc = grpc_server.get();
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);

  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = RunCurl({flag, "-H", "Content-Type: application/json", "-d", "{}", Url(s->Port(), "/v1/traces")});
    EXPECT_NE(r.out.find("body={}"), std::string::npos) << flag << ": " << r.out;
  }

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(s->Port()),
                                     grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  // Unary: grpc.health.v1.Health/Check with an empty request answers SERVING (1).
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::ByteBuffer request, response;
    grpc::Slice empty("");
    request = grpc::ByteBuffer(&empty, 1);
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(response.Dump(&slices).ok());
    std::string bytes;
    for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    EXPECT_EQ(bytes, std::string("\x08\x01", 2));
  }
  // Reflection: list the services over the bidirectional stream.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::CompletionQueue cq;
    auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
    void* tag = nullptr;
    bool ok = false;
    auto step = [&](void* want) {
      EXPECT_TRUE(cq.Next(&tag, &ok));
      EXPECT_EQ(tag, want);
      return ok;
    };
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(step(reinterpret_cast<void*>(1)));
    grpc::Slice list(std::string("\x3a\x00", 2));  // list_services: ""
    grpc::ByteBuffer req(&list, 1);
    call->Write(req, reinterpret_cast<void*>(2));
    ASSERT_TRUE(step(reinterpret_cast<void*>(2)));
    grpc::ByteBuffer resp;
    call->Read(&resp, reinterpret_cast<void*>(3));
    ASSERT_TRUE(step(reinterpret_cast<void*>(3)));
    call->WritesDone(reinterpret_cast<void*>(4));
    step(reinterpret_cast<void*>(4));
    grpc::Status st;
    call->Finish(&st, reinterpret_cast<void*>(5));
    step(reinterpret_cast<void*>(5));
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(resp.Dump(&slices).ok());
    std::string bytes;
    for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    EXPECT_NE(bytes.find("grpc.health.v1.Health"), std::string::npos);
    EXPECT_NE(bytes.find("grpc.reflection.v1alpha.ServerReflection"), std::string::npos);
  }
  s->Stop();
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

// A handed-over gRPC connection without calls is closed after the server's
// idle time; one whose idle time has not passed stays open.
TEST(ServerTest, IdleGrpcConnectionsAreClosed) {
  grpc::EnableDefaultHealthCheckService(true);
  struct Case {
    std::chrono::milliseconds idle;
    bool closed_within_a_second;
  };
  for (const Case& c : {Case{std::chrono::milliseconds(200), true}, Case{std::chrono::seconds(60), false}}) {
    SCOPED_TRACE(c.idle.count());
    GrpcServerOptions g;
    GrpcLimits limits;
    limits.idle_timeout = c.idle;
    g.limits = limits;
    std::string err;
    auto grpc_server = StartGrpcServer(g, &err);
    ASSERT_TRUE(grpc_server) << err;
    ListenerOptions o;
    o.h2c = true;
    o.grpc = grpc_server.get();
    auto s = StartOrDie(o);
    ASSERT_TRUE(s);

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(s->Port()), grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    ASSERT_TRUE(done.get_future().get().ok());
    ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    const bool changed =
        channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(changed, c.closed_within_a_second);
    s->Stop();
    grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

// Under TLS too: the listener ends TLS and relays a gRPC connection's
// plain bytes to the grpc++ server; HTTP/1.1 and HTTP/2 stay its own.
TEST(ServerTest, OneTlsPortSplitsGrpcFromHttp) {
  grpc::EnableDefaultHealthCheckService(true);
  std::string err;
  auto grpc_server = StartGrpcServer(GrpcServerOptions{}, &err);
  ASSERT_TRUE(grpc_server) << err;
  Router router;
  ASSERT_TRUE(router.Add("POST", "/v1/traces", Echo));
  ListenerOptions o;
  o.router = &router;
  o.grpc = grpc_server.get();
  TlsOptions t;
  t.cert_file = TestData("server.crt");
  t.key_file = TestData("server.key");
  o.tls = t;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);

  for (const char* flag : {"--http1.1", "--http2"}) {
    auto r = RunCurl({"--cacert", TestData("ca.crt"), flag, "-H", "Content-Type: application/json", "-d", "{}",
                      Url(s->Port(), "/v1/traces", "https")});
    EXPECT_NE(r.out.find("body={}"), std::string::npos) << flag << ": " << r.out;
  }

  std::ifstream ca_in(TestData("ca.crt"));
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(ca_in), {});
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(s->Port()), grpc::SslCredentials(ssl), args);
  grpc::GenericStub stub(channel);
  for (int i = 0; i < 3; ++i) {  // several calls on the one relayed connection
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status st) { done.set_value(st); });
    grpc::Status st = done.get_future().get();
    ASSERT_TRUE(st.ok()) << st.error_message();
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(response.Dump(&slices).ok());
    std::string bytes;
    for (auto& sl : slices) bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    EXPECT_EQ(bytes, std::string("\x08\x01", 2));
  }
  s->Stop();
  grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace
}  // namespace dorrik::http

namespace dorrik::http {
namespace {

// At the exit a listener takes nothing more: new connections are refused, a
// request read after the exit began is answered 503 and its connection
// closed, while a request taken before it finishes and is counted until
// then.
TEST(ServerTest, ExitStopsTakingRequestsAndLetsTakenOnesFinish) {
  ResetExitGateForTest();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  ListenerOptions o;
  o.handler = [&](const ExchangePtr& ex) {
    if (ex->request().path == "/slow") {
      started++;
      RunOnWorker(ex, [released](Exchange& e) {
        released.wait();
        e.response().Set(200, "OK");
      });
      return;
    }
    ex->response().Set(200, "OK");
  };
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  uint16_t port = s->Port();

  int slow = ConnectLoopback(port);
  int idle = ConnectLoopback(port);
  ASSERT_GE(slow, 0);
  ASSERT_GE(idle, 0);
  std::string get = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(idle, get.data(), get.size(), 0), ssize_t(get.size()));
  char buf[512];
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_GT(::recv(idle, buf, sizeof buf, 0), 0);  // served: the connection is kept
  std::string slow_get = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(slow, slow_get.data(), slow_get.size(), 0), ssize_t(slow_get.size()));
  auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((started.load() == 0 || RequestsInFlight() == 0) && std::chrono::steady_clock::now() < taken)
    std::this_thread::yield();
  ASSERT_EQ(RequestsInFlight(), 1u);

  BeginExit();
  EXPECT_TRUE(ExitBegun());
  EXPECT_EQ(WaitRequestsDone(std::chrono::milliseconds(20)), 1u);  // the slow one is still running

  // The kept connection's next request is refused.
  ASSERT_EQ(::send(idle, get.data(), get.size(), 0), ssize_t(get.size()));
  bool closed = false;
  std::string got = ReadUntilClosed(idle, std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  ::close(idle);

  // New connections are not accepted once the acceptor has closed.
  auto refused = [&] {
    int fd = ConnectLoopback(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!refused() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(refused());
  std::string err;
  EXPECT_FALSE(Server::Start(ListenerOptions{}, &err));
  EXPECT_NE(err.find("the process is exiting"), std::string::npos) << err;

  // The request taken before the exit finishes and is answered.
  release.set_value();
  pollfd q{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 5000), 1);
  ssize_t n = ::recv(slow, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(WaitRequestsDone(std::chrono::seconds(5)), 0u);
  ::close(slow);
  ResetExitGateForTest();
}

}  // namespace
}  // namespace dorrik::http
