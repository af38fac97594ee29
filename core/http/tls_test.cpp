/*
 * Exercises the TLS listener end to end, with real servers on loopback and curl as the client. The
 * Proto handler answers with the protocol and the TLS flag it saw, so the body shows what the
 * handshake settled. The first three tests go through Server::Start; the last two call
 * ServeTLSForEver and judge it mostly by its log lines, which a callback collects in a Lines.
 * Those two change the log's level and output and must set them back, because the callback refers
 * to a local variable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/http/router.h"
#include "core/http/serve_tls.h"
#include "core/http/server.h"
#include "core/http/testutil.h"
#include "core/log/log.h"

namespace dorrik::http {
namespace {

using testing::RunCurl;
using testing::TestData;
using testing::Url;

void Proto(const ExchangePtr& ex) {
  const Request& rq = ex->request();
  ex->response().Set(200, std::string(ProtocolName(rq.protocol)) + (rq.tls ? " tls" : " clear"));
}

// Port 0 lets the system pick a free port, which callers read from Port(). A failed start is only
// recorded here, since a function that returns a value cannot use ASSERT; callers must check the
// pointer before using it.
std::unique_ptr<Server> StartTls(bool client_auth, std::string ca = TestData("ca.crt")) {
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = Proto;
  TlsOptions t;
  t.cert_file = TestData("server.crt");
  t.key_file = TestData("server.key");
  t.require_client_cert = client_auth;
  t.ca_file = std::move(ca);
  o.tls = t;
  std::string err;
  auto s = Server::Start(o, &err);
  EXPECT_TRUE(s) << err;
  return s;
}

// The -w text follows the body directly, so a good reply reads "HTTP/2.0 tls 200". The https form
// of Url names localhost, which curl compares with the name in the server certificate.
std::vector<std::string> Args(uint16_t port, std::vector<std::string> extra) {
  std::vector<std::string> a = {"--cacert", TestData("ca.crt"), "-w", " %{http_code}"};
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back(Url(port, "/sensor", "https"));
  return a;
}

TEST(TlsTest, NegotiatesHttp2OrHttp1ByAlpn) {
  auto s = StartTls(false);
  ASSERT_TRUE(s);
  EXPECT_EQ(RunCurl(Args(s->Port(), {"--http1.1"})).out, "HTTP/1.1 tls 200");
  EXPECT_EQ(RunCurl(Args(s->Port(), {"--http2"})).out, "HTTP/2.0 tls 200");
  // Without ALPN the client names no protocol, and the server must fall back to HTTP/1.1.
  EXPECT_EQ(RunCurl(Args(s->Port(), {"--http1.1", "--no-alpn"})).out, "HTTP/1.1 tls 200");
  // The server certificate does not verify against the system pool alone.
  EXPECT_NE(RunCurl({Url(s->Port(), "/", "https")}).exit_code, 0);
}

TEST(TlsTest, ClientCertificatesVerifyAgainstTheConfiguredAuthorityOnly) {
  auto s = StartTls(true);
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string want;  // empty: the handshake fails
  } cases[] = {
      {"issued by the CA, h1", {"--http1.1", "--cert", TestData("client.crt"), "--key", TestData("client.key")},
       "HTTP/1.1 tls 200"},
      {"issued by the CA, h2", {"--http2", "--cert", TestData("client.crt"), "--key", TestData("client.key")},
       "HTTP/2.0 tls 200"},
      {"no certificate", {}, ""},
      {"self-signed stranger", {"--cert", TestData("other.crt"), "--key", TestData("other.key")}, ""},
  };
  for (const auto& c : cases) {
    auto r = RunCurl(Args(s->Port(), c.extra));
    // A refused client is judged by curl's exit code: under TLS 1.3 the client may finish its side
    // of the handshake before the server's refusal arrives.
    if (c.want.empty()) {
      EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, c.want) << c.name;
    }
  }
  // Without a CA file nobody gets in.
  auto none = StartTls(true, "");
  ASSERT_TRUE(none);
  // This is the certificate that was accepted above, so the absent CA file is the only reason for
  // the refusal.
  EXPECT_NE(RunCurl(Args(none->Port(), {"--cert", TestData("client.crt"), "--key", TestData("client.key")})).exit_code,
            0);
}

TEST(TlsTest, BadCertificateOrKeyFailsTheStart) {
  struct Case {
    std::string cert, key;
  } cases[] = {
      {TestData("missing.crt"), TestData("server.key")},
      {TestData("server.crt"), TestData("missing.key")},
      {TestData("server.crt"), TestData("client.key")},  // key of another certificate
      {TestData("README"), TestData("server.key")},
  };
  for (const auto& c : cases) {
    ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.tls = TlsOptions{c.cert, c.key, false, ""};
    std::string err;
    EXPECT_FALSE(Server::Start(o, &err)) << c.cert << " " << c.key;
    // rfind with position 0 can match only at the start, so this tests the prefix: the start must
    // fail on the TLS files and not on something else, such as the address.
    EXPECT_EQ(err.rfind("tls: ", 0), 0u) << err;
  }
}

// Captured log lines, safe to read while the listener logs.
struct Lines {
  // Guards `all`: the log callback appends from the serving thread while the test counts.
  std::mutex mu;
  std::vector<std::string> all;
  // Counts lines that contain the needle, not occurrences; a line holding it twice adds one.
  size_t Count(const std::string& needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : all) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Finds a port by binding one and letting the server go on return, so that a later call can bind
// the same number. Gives 0 if the start fails.
uint16_t FreePort() {
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  std::string err;
  auto s = Server::Start(o, &err);
  return s ? s->Port() : 0;
}

TEST(ServeTlsForEverTest, WaitsForTheFilesThenServesTheSharedTable) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "certs_wait";
  // Leftovers of an earlier run would include server.key, and then there would be nothing to wait
  // for.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(TestData("server.crt"), dir / "server.crt");
  // The call below gets no CA path; it finds this file by its name in the certificate's directory,
  // as the "CA file:" line checked later shows.
  fs::copy_file(TestData("ca.crt"), dir / "ca-cert.crt");
  ASSERT_TRUE(SharedRouteTable().Add("GET", "/tls-for-ever-test", Proto));

  Lines lines;
  log::SetLevel(log::Level::Info);
  log::SetOutputForTest([&](std::string_view l) {
    std::lock_guard lock(lines.mu);
    lines.all.emplace_back(l);
  });
  // A short pause lets the three failed attempts awaited below pass quickly.
  SetTlsRetryPauseForTest(std::chrono::milliseconds(20));
  uint16_t port = FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  // The call blocks until serving is stopped, so it needs a thread of its own.
  auto task = std::async(std::launch::async, [&] {
    return ServeTLSForEver(address, (dir / "server.crt").string(), (dir / "server.key").string(), "test_tls: ",
                           true);
  });
  // One deadline covers both waiting loops. When it passes, the checks after them fail instead of
  // the test hanging.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines.Count("for https unable to locate crt/key file: ") < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(lines.Count("test_tls: for https unable to locate crt/key file: " + (dir / "server.crt").string() +
                        ": " + (dir / "server.key").string() + ": err:cannot access "),
            3u);
  // Must be checked before the key is copied, as the next retry may start the service.
  EXPECT_EQ(lines.Count("starting https service on"), 0u);
  fs::copy_file(TestData("server.key"), dir / "server.key");

  std::vector<std::string> args = {"--cacert", TestData("ca.crt"), "--cert", TestData("client.crt"), "--key",
                                   TestData("client.key"), "https://localhost:" + std::to_string(port) +
                                                               "/tls-for-ever-test"};
  std::string out;
  // Until a retry finds the key and the port is open, curl fails with no output; the first
  // non-empty reply ends the wait.
  while (std::chrono::steady_clock::now() < end) {
    out = RunCurl(args).out;
    if (!out.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(out, "HTTP/2.0 tls");
  EXPECT_EQ(lines.Count("test_tls: starting https service on " + address), 1u);
  EXPECT_EQ(lines.Count("test_tls: PluginTLSClientAuthEnabled enabled " + address), 1u);
  EXPECT_EQ(lines.Count("CA file:" + (dir / "ca-cert.crt").string() + " passed"), 1u);
  // A client without a certificate is refused.
  EXPECT_NE(RunCurl({"--cacert", TestData("ca.crt"), "https://localhost:" + std::to_string(port) + "/"}).exit_code, 0);

  // Without the stop, task.get() would block for good. The closing log line is checked after
  // get(), when the call has surely written it.
  StopTlsServingForTest();
  EXPECT_TRUE(task.get());
  EXPECT_EQ(lines.Count("test_tls: unable to start https server, locate crt/key file: "), 1u);
  log::SetOutputForTest(nullptr);
  log::SetLevel(log::Level::Error);
}

TEST(ServeTlsForEverTest, BusyPortEndsTheCallAfterItsErrorLine) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "certs_busy";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(TestData("server.crt"), dir / "server.crt");
  fs::copy_file(TestData("server.key"), dir / "server.key");
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  std::string err;
  // Stays alive to the end of the test and so keeps the port taken during the call.
  auto busy = Server::Start(o, &err);
  ASSERT_TRUE(busy);
  Lines lines;
  log::SetLevel(log::Level::Info);
  log::SetOutputForTest([&](std::string_view l) {
    std::lock_guard lock(lines.mu);
    lines.all.emplace_back(l);
  });
  SetTlsRetryPauseForTest(std::chrono::milliseconds(1));
  // Called directly, with no thread and no stop: a port in use ends the call by itself, whereas
  // missing files are retried.
  EXPECT_TRUE(ServeTLSForEver("127.0.0.1:" + std::to_string(busy->Port()), (dir / "server.crt").string(),
                              (dir / "server.key").string(), "busy: ", true));
  log::SetOutputForTest(nullptr);
  log::SetLevel(log::Level::Error);
  // Client auth without the CA file: one info line, and the call goes on.
  EXPECT_EQ(lines.Count("Error reading CA certificate, probably not passed, err:"), 1u);
  // The needle stops before the port number, leaving the rest of the line unchecked.
  EXPECT_EQ(lines.Count("busy: unable to start https server, locate crt/key file: " + (dir / "server.crt").string() +
                        ": " + (dir / "server.key").string() + ": err: listen tcp 127.0.0.1:"),
            1u);
}

}  // namespace
}  // namespace dorrik::http
