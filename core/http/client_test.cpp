#include "core/http/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/server.h"
#include "core/http/testutil.h"

namespace dorrik::http {
namespace {

using testing::TestData;

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// A loopback server that keeps every request it gets.
struct Recorder {
  std::mutex mu;
  std::vector<Request> seen;
  std::unique_ptr<Server> server;

  explicit Recorder(std::optional<TlsOptions> tls = std::nullopt) {
    ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.tls = std::move(tls);
    o.handler = [this](const ExchangePtr& ex) {
      {
        std::lock_guard lock(mu);
        seen.push_back(ex->request());
      }
      ex->response().Set(202, "accepted:" + ex->request().path, "text/plain");
      ex->response().headers.Add("X-Reply", "1");
    };
    std::string err;
    server = Server::Start(o, &err);
    EXPECT_TRUE(server) << err;
  }
  std::string Base(const char* scheme = "http") {
    return std::string(scheme) + "://" + (scheme == std::string("https") ? "localhost" : "127.0.0.1") + ":" +
           std::to_string(server->Port());
  }
  Request Last() {
    std::lock_guard lock(mu);
    return seen.empty() ? Request{} : seen.back();
  }
};

// Options that ignore the environment's proxies.
ClientOptions Direct() {
  ClientOptions o;
  o.proxy = "";
  return o;
}

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1); else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, PostsGzipThroughTheProxyFromTheEnvironment) {
  Recorder proxy;
  EnvGuard env;
  env.Set("HTTP_PROXY", proxy.Base());
  env.Set("NO_PROXY", "127.0.0.1");
  const std::string json = R"([{"type":3,"payload":")" + std::string(5000, 'a') + R"("}])";
  HttpClient client;
  ClientRequest rq;
  rq.method = "POST";
  rq.url = "http://cloud.upstream.invalid/api/v1/ingest?tenant=t1";
  rq.body = json;
  rq.gzip = true;
  rq.headers.Add("Content-Type", "application/json");
  rq.headers.Add("Content-Encoding", "identity");  // replaced by the gzip marker
  ClientResponse rs = client.Do(rq);
  ASSERT_EQ(rs.error, "");
  EXPECT_EQ(rs.status, 202);
  EXPECT_EQ(rs.headers.Value("x-reply"), "1");
  Request got = proxy.Last();
  EXPECT_EQ(got.target, "http://cloud.upstream.invalid/api/v1/ingest?tenant=t1");  // absolute form: a proxy request
  EXPECT_EQ(got.headers.GetAll("Content-Encoding").size(), 1u);
  EXPECT_EQ(got.headers.Value("Content-Encoding"), "gzip");
  EXPECT_EQ(got.headers.Value("Content-Type"), "application/json");
  EXPECT_LT(got.body.size(), json.size());
  EXPECT_EQ(Gunzip(got.body), json);

  // NO_PROXY names the host: straight to it.
  rq.url = proxy.Base() + "/direct";
  rq.gzip = false;
  rs = client.Do(rq);
  EXPECT_EQ(rs.body, "accepted:/direct");
  EXPECT_EQ(proxy.Last().target, "/direct");
  EXPECT_EQ(proxy.Last().body, json);
}

// The environment is read for every request: a proxy set, or taken away,
// between two posts of one client holds from the next post on.
TEST(HttpClientTest, PostsFollowTheEnvironmentsProxyAsItChanges) {
  Recorder proxy;
  EnvGuard env;
  env.Set("HTTP_PROXY", "");
  env.Set("http_proxy", "");
  env.Set("NO_PROXY", "");
  env.Set("no_proxy", "");
  HttpClient client;
  ClientRequest rq;
  rq.method = "POST";
  rq.body = "{}";
  const std::string far = "http://cloud.upstream.invalid/in";
  struct Step {
    const char* proxy;     // HTTP_PROXY for the post ("" none; "*" the recorder)
    const char* no_proxy;  // NO_PROXY for the post
    bool to_far;           // post to the far host (only a proxy reaches it)
    const char* target;    // what the recorder must see
  };
  const Step steps[] = {
      {"", "", false, "/direct-1"},
      {"*", "", true, "http://cloud.upstream.invalid/in"},
      {"*", "127.0.0.1", false, "/direct-2"},
      {"", "", false, "/direct-3"},
      {"*", "", true, "http://cloud.upstream.invalid/in"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.target);
    env.Set("HTTP_PROXY", std::string(st.proxy) == "*" ? proxy.Base() : st.proxy);
    env.Set("NO_PROXY", st.no_proxy);
    rq.url = st.to_far ? far : proxy.Base() + st.target;
    ClientResponse rs = client.Do(rq);
    ASSERT_EQ(rs.error, "");
    EXPECT_EQ(proxy.Last().target, st.target);
  }
}

TEST(HttpClientTest, ProxyFromEnvironmentPicksTheSchemesVariable) {
  EnvGuard env;
  env.Set("HTTP_PROXY", "http://p1:3128");
  env.Set("http_proxy", "http://lower:3128");
  env.Set("HTTPS_PROXY", "");
  env.Set("https_proxy", "http://p2:3128");
  EXPECT_EQ(ProxyFromEnvironment("http://x/"), "http://p1:3128");
  EXPECT_EQ(ProxyFromEnvironment("https://x/"), "http://p2:3128");
  EXPECT_EQ(ProxyFromEnvironment("ftp://x/"), "");
}

TEST(HttpClientTest, ReusesItsConnection) {
  Recorder server;
  HttpClient client(Direct());
  for (int i = 0; i < 3; ++i) {
    ClientRequest rq;
    rq.url = server.Base() + "/n" + std::to_string(i);
    ASSERT_EQ(client.Do(rq).status, 202);
  }
  std::lock_guard lock(server.mu);
  ASSERT_EQ(server.seen.size(), 3u);
  EXPECT_EQ(server.seen[0].peer_port, server.seen[2].peer_port);
  EXPECT_EQ(server.seen[1].method, "GET");
}

TEST(HttpClientTest, BodiesOfEverySizeArriveWholeOnOneConnection) {
  // Bodies around curl's 64 KiB upload buffer, around the largest buffer
  // the client gives it (128 KiB), and many times its size, which leave in
  // several sends; most after a larger one, so nothing left in the buffer
  // from the last post may show.
  Recorder server;
  HttpClient client(Direct());
  const size_t sizes[] = {3 << 20,    64 * 1024 - 1,  64 * 1024, 64 * 1024 + 1, 112 * 1024, 100,
                          128 * 1024 + 1, 128 * 1024, 0,         2 << 20};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string body(sizes[i], '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    ClientRequest rq;
    rq.method = "POST";
    rq.url = server.Base() + "/b";
    ClientResponse rs = client.Do(rq, body);
    ASSERT_EQ(rs.status, 202) << sizes[i] << " " << rs.error;
    Request got = server.Last();
    EXPECT_EQ(got.body.size(), body.size());
    EXPECT_TRUE(got.body == body) << sizes[i];
  }
  std::lock_guard lock(server.mu);
  ASSERT_EQ(server.seen.size(), std::size(sizes));
  EXPECT_EQ(server.seen.front().peer_port, server.seen.back().peer_port);
}

TEST(HttpClientTest, ARequestCarriesNothingOfTheOneBefore) {
  // One client, as a task holds it: posts after posts reuse what the handle
  // was set to, and nothing of an earlier request may show in a later one.
  Recorder server;
  HttpClient client(Direct());
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<const char*, const char*>> headers;
    size_t body;
    bool gzip;
  } cases[] = {
      {"POST", "/a", {{"Content-Type", "application/json"}, {"X-Key", "k1"}}, 100, false},
      {"POST", "/a", {{"Content-Type", "application/json"}, {"X-Key", "k1"}}, 112 * 1024, false},
      {"POST", "/a", {{"Content-Type", "application/json"}}, 5000, true},
      {"POST", "/b", {}, 0, false},
      {"GET", "/c", {{"X-Key", "k2"}}, 0, false},
      {"POST", "/d", {{"X-Key", "k3"}}, 70 * 1024, false},
      {"PUT", "/e", {}, 10, false},
      {"POST", "/f", {}, 10, false},
      {"HEAD", "/g", {}, 0, false},
      {"POST", "/h", {{"X-Key", "k4"}}, 200 * 1024, false},
      {"POST", "/h", {{"X-Key", "k4"}}, 1, false},
      {"POST", "/i", {{"X-Key", ""}, {"Content-Type", "application/json"}}, 3, false},
      {"POST", "/i", {{"X-Key", "k5"}}, 3, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ClientRequest rq;
    rq.method = c.method;
    rq.url = server.Base() + c.path;
    rq.gzip = c.gzip;
    for (const auto& [n, v] : c.headers) rq.headers.Add(n, v);
    std::string body(c.body, '\0');
    for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (k * 5 + i) % 26);
    ClientResponse rs = client.Do(rq, body);
    ASSERT_EQ(rs.error, "") << i;
    ASSERT_EQ(rs.status, 202) << i;
    EXPECT_EQ(rs.body, std::string(c.method) == "HEAD" ? "" : std::string("accepted:") + c.path) << i;
    Request got = server.Last();
    EXPECT_EQ(got.method, c.method) << i;
    EXPECT_EQ(got.target, c.path) << i;
    EXPECT_EQ(c.gzip ? Gunzip(got.body) : got.body, body) << i;
    EXPECT_EQ(got.headers.Value("Content-Encoding"), c.gzip ? "gzip" : "") << i;
    size_t keys = 0;
    std::string type;
    for (const auto& [n, v] : c.headers) {
      keys += std::string_view(n) == "X-Key";
      if (std::string_view(n) == "Content-Type") type = v;
    }
    // A body sent without a type gets curl's form type.
    const bool carries = std::string_view(c.method) == "POST" || std::string_view(c.method) == "PUT";
    if (type.empty() && carries) type = "application/x-www-form-urlencoded";
    EXPECT_EQ(got.headers.GetAll("X-Key").size(), keys) << i;
    // A header given with an empty value is sent with an empty value.
    for (const auto& [n, v] : c.headers) {
      if (std::string_view(n) == "X-Key") {
        EXPECT_EQ(got.headers.Value("X-Key"), v) << i;
      }
    }
    EXPECT_EQ(got.headers.Value("Content-Type"), type) << i;
  }
  std::lock_guard lock(server.mu);
  ASSERT_EQ(server.seen.size(), std::size(cases));
  EXPECT_EQ(server.seen.front().peer_port, server.seen.back().peer_port);
}

// A loopback peer that answers each request with its status line and
// headers at once and its body only when the test lets it go: the body of
// answer i waits for bodies[i].
class SplitAnswerPeer {
 public:
  explicit SplitAnswerPeer(size_t answers) : bodies_(answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this, answers] {
      for (size_t i = 0; i < answers; ++i) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        threads_.emplace_back([this, c, i] { Answer(c, i); });
      }
    });
  }
  ~SplitAnswerPeer() {
    for (auto& b : bodies_) try { b.set_value(); } catch (const std::future_error&) {}
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (auto& t : threads_) t.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
  void LetBodyGo(size_t i) { bodies_[i].set_value(); }

 private:
  // Answers the one request of connection i.
  void Answer(int c, size_t i) {
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        want = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(in.substr(cl + 16)));
      }
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Answer: " + std::to_string(i) + "\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    bodies_[i].get_future().wait();
    (void)!::write(c, "hello", 5);
    ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::promise<void>> bodies_;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
};

// Headers first: the call is back with the status and headers while the
// body is still held back by the peer, the client sends again at once on
// another connection, and each body is read later, in any order, on
// another thread.
TEST(HttpClientTest, HeadersFirstLeavesTheBodyToBeReadLater) {
  SplitAnswerPeer peer(2);
  HttpClient client(Direct());
  ClientRequest rq;
  rq.method = "POST";
  rq.url = peer.Url();
  std::unique_ptr<PendingBody> first, second;
  ClientResponse a = client.DoHeadersFirst(rq, "batch-1", &first);
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.headers.Get("X-Answer").value_or(""), "0");
  ASSERT_TRUE(first);
  ClientResponse b = client.DoHeadersFirst(rq, "batch-2", &second);
  ASSERT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(b.headers.Get("X-Answer").value_or(""), "1");
  ASSERT_TRUE(second);

  peer.LetBodyGo(1);
  ClientResponse whole;
  std::thread([&] { second->Finish(whole); }).join();
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello");
  EXPECT_TRUE(whole.error.empty()) << whole.error;
  peer.LetBodyGo(0);
  ClientResponse other;
  first->Finish(other);
  EXPECT_EQ(other.body, "hello");
  EXPECT_TRUE(other.error.empty()) << other.error;
}

// Without a place for the rest, or with an answer that comes whole, the
// call reads the answer to its end like Do.
TEST(HttpClientTest, HeadersFirstGivesAWholeAnswerWhole) {
  Recorder r;
  HttpClient client(Direct());
  ClientRequest rq;
  rq.method = "POST";
  rq.url = r.Base() + "/p";
  rq.headers.Add("X-Empty", "");
  std::unique_ptr<PendingBody> rest;
  for (int i = 0; i < 3; ++i) {
    ClientResponse rs = client.DoHeadersFirst(rq, "x", i == 0 ? nullptr : &rest);
    EXPECT_EQ(rs.status, 202) << rs.error;
    if (rest) {
      ClientResponse whole;
      rest->Finish(whole);
      rs = std::move(whole);
      rest.reset();
    }
    EXPECT_EQ(rs.body, "accepted:/p");
    EXPECT_EQ(rs.headers.Get("X-Reply").value_or(""), "1");
  }
  auto seen = r.Last();
  EXPECT_EQ(seen.body, "x");
  EXPECT_EQ(seen.headers.Get("X-Empty").value_or("absent"), "");
}

TEST(HttpClientTest, TransportFailuresAreErrorsNotStatuses) {
  // A server that never answers.
  std::vector<ExchangePtr> held;
  std::mutex mu;
  ListenerOptions o;
  o.address = "127.0.0.1:0";
  o.handler = [&](const ExchangePtr& ex) {
    std::lock_guard lock(mu);
    held.push_back(ex);
  };
  std::string err;
  auto silent = Server::Start(o, &err);
  ASSERT_TRUE(silent);
  Recorder big;

  ClientOptions opts = Direct();
  opts.timeout = std::chrono::milliseconds(300);
  opts.max_response_body = 8;
  HttpClient client(opts);
  ClientRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(silent->Port()) + "/";
  ClientResponse rs = client.Do(rq);
  EXPECT_EQ(rs.status, 0);
  EXPECT_NE(rs.error.find("Timeout"), std::string::npos) << rs.error;
  EXPECT_TRUE(rs.timed_out);
  rs = client.DoHeadersFirst(rq, "", nullptr);
  EXPECT_EQ(rs.status, 0);
  EXPECT_TRUE(rs.timed_out) << rs.error;

  rq.url = big.Base() + "/a-long-path";  // answer longer than 8 bytes
  rs = client.Do(rq);
  EXPECT_EQ(rs.status, 0);
  EXPECT_NE(rs.error.find("response body over 8 bytes"), std::string::npos) << rs.error;
  EXPECT_FALSE(rs.timed_out);

  rq.url = "http://127.0.0.1:1/";
  rs = client.Do(rq);
  EXPECT_EQ(rs.status, 0);
  EXPECT_FALSE(rs.error.empty());
  silent->Stop();
  std::lock_guard lock(mu);
  held.clear();
}

TEST(HttpClientTest, TlsVerificationCanBeSwitched) {
  Recorder server(TlsOptions{TestData("server.crt"), TestData("server.key"), false, ""});
  struct Case {
    const char* name;
    bool verify;
    std::string ca;
    bool ok;
  } cases[] = {
      {"verify against the system pool", true, "", false},
      {"verify against the test CA", true, TestData("ca.crt"), true},
      {"verification off", false, "", true},
  };
  for (const auto& c : cases) {
    ClientOptions opts = Direct();
    opts.verify_tls = c.verify;
    opts.ca_file = c.ca;
    HttpClient client(opts);
    ClientRequest rq;
    rq.url = server.Base("https") + "/t";
    ClientResponse rs = client.Do(rq);
    EXPECT_EQ(rs.status == 202, c.ok) << c.name << ": " << rs.error;
    EXPECT_EQ(rs.error.empty(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace dorrik::http
