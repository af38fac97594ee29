/*
 * Sends POSTs over loopback through curl and through the client's own HTTP/1.1 path, and checks
 * that both put the same bytes on the wire and read the same answers. The peer is a raw socket
 * server that records requests and replies from a script indexed by request number, so a test
 * decides what goes back and when the connection ends. Where the two paths are compared, curl's
 * result serves as the expected value. The time-out and early-refusal tests run the own path alone
 * against fixed values, and the test of declined requests looks at the built head without a
 * connection.
 */
#include "core/http/http1_post.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/client.h"

namespace dorrik::http {
namespace {

// A loopback server that speaks raw bytes: it keeps each request as it
// arrived (head and Content-Length body) and answers what `answer` says for
// the n-th request it reads, counted over all connections.
class RawServer {
 public:
  struct Answer {
    std::string bytes;   // written back; empty: nothing
    bool close = false;  // closes the connection once written
    std::chrono::milliseconds delay{0};  // before writing
  };
  using Script = std::function<Answer(size_t n)>;

  // `early`: answers as soon as a request's head is in, then reads no more.
  explicit RawServer(Script answer, bool early = false) : answer_(std::move(answer)), early_(early) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the system picks a free one at the bind and tests running side by
    // side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    // The address is read back into `a` because only the system knows which port it chose.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the loop needs the listening socket, and the members declared after the thread
    // are already constructed once the constructor's body runs.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    // Set before the sockets are shut down: a thread serving in `early_` mode sleeps in a loop
    // that ends on this flag alone.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // After this join `conns_` and `threads_` can no longer grow, so the loops below reach every
    // connection.
    accept_thread_.join();
    std::lock_guard g(mu_);
    // The shutdown makes a `recv` blocked in `Serve` return, without which the joins on the next
    // line would wait for the peer to close.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    // Closed only after the joins, so that no serving thread uses a descriptor number the system
    // has meanwhile given to another socket.
    for (int fd : conns_) ::close(fd);
  }

  // Ends without a slash: a test appends its path as written, and an empty path gives a URL with
  // no path at all.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Hands out a copy, so a test can index it while the serving threads go on recording.
  std::vector<std::string> Requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  // Counts the connections accepted so far, closed ones included: each gets one thread, and none
  // is removed before the destructor.
  size_t Connections() {
    std::lock_guard g(mu_);
    return threads_.size();
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listener ends the loop here; any other accept error ends
      // it too.
      if (fd < 0) return;
      std::lock_guard g(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  // Serves one connection until it ends. `in` lives across requests, so bytes read past the end of
  // one request become the start of the next.
  void Serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      // One request: the head, then Content-Length bytes.
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's close or the destructor's shutdown. A request cut off here is not
        // recorded and gets no answer.
        if (n <= 0) return Done(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      // Nothing is recorded in this mode and the script sees 0 for its number. The connection
      // stays open but unread until the server stops, so the peer's unsent body backs up in the
      // socket buffers.
      if (early_) {
        Answer a = answer_(0);
        ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      size_t length = 0;
      const std::string head = in.substr(0, head_end + 4);
      // The 16 skips "Content-Length: ", and `stoul` stops at the line's end. The name is matched
      // in exactly this spelling; without it the length stays 0 and the request ends with its
      // head.
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      while (in.size() < head_end + 4 + length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return Done(fd);
        in.append(buf, static_cast<size_t>(n));
      }
      size_t n;
      {
        // The push and the number come under one lock, so two connections cannot get the same `n`.
        std::lock_guard g(mu_);
        requests_.push_back(in.substr(0, head_end + 4 + length));
        n = requests_.size() - 1;
      }
      in.erase(0, head_end + 4 + length);
      // Called outside the lock, so scripts for different connections may run at once. The request
      // is already recorded, so a client that has its answer finds it in `Requests`.
      Answer a = answer_(n);
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      if (!a.bytes.empty()) ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      // An empty answer without `close` goes back to `recv` with the connection open, which is how
      // a test gets a silent peer.
      if (a.close) return Done(fd);
    }
  }
  // Closed for the peer; the descriptor itself goes with the server.
  void Done(int fd) { ::shutdown(fd, SHUT_RDWR); }

  Script answer_;
  bool early_ = false;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  // Held around each use of `conns_`, `threads_` and `requests_`.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
};

// The stated length frames the two-byte body, so the client knows where the answer ends and the
// connection can stay open for the next request.
RawServer::Answer Ok() { return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, {}}; }

// `own` is the only setting that differs between the two clients, so a difference in results comes
// from the path taken.
ClientOptions Options(bool own) {
  ClientOptions o;
  o.proxy = "";
  o.own_http1_posts = own;
  return o;
}

struct Sent {
  std::string url_path;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t body = 0;
  bool gzip = false;
};

// The letters run a, h, o, v, c and so on, repeating after 26, so a lost or doubled byte shifts
// the rest and shows in a comparison.
std::string BodyOf(size_t n) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
  return b;
}

ClientResponse Post(HttpClient& c, const std::string& url, const Sent& s) {
  ClientRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.gzip = s.gzip;
  for (const auto& [n, v] : s.headers) rq.headers.Add(n, v);
  return c.Do(rq, BodyOf(s.body));
}

TEST(Http1PostTest, SendsTheBytesCurlSends) {
  // Each request goes once through curl and once through the client's own
  // post; the server must see the same bytes.
  RawServer server([](size_t) { return Ok(); });
  // A row is path, headers, body size and gzip. The largest body, `3 << 20`, is 3,145,728 bytes,
  // many times the server's 65,536-byte read buffer.
  const Sent cases[] = {
      {"/mergedlog", {}, 117345, false},
      {"/mergedlog", {}, 0, false},
      {"/api/v1/ingest?tenant=t1&x=1", {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}}, 300, false},
      {"/a", {{"Content-Type", "application/json"}}, 5000, true},
      {"/a", {{"Content-Encoding", "identity"}}, 10, true},
      {"/blank", {{"X-Empty", ""}, {"X-Tab", "\t"}, {"X-A", "1"}}, 10, false},
      {"/untyped", {{"Content-Type", ""}, {"X-A", "2"}}, 10, false},
      {"/dots/../b/./c", {}, 10, false},
      {"", {{"X-Qz-Sensor-Hostname", "h"}, {"X-Qz-Sensor-Logging-Level", "default"}}, 0, false},
      {"/x#fragment", {{"x-lower", "v v"}}, 1, false},
      {"/big", {}, 3 << 20, false},
  };
  // Both clients outlive the loop, so their connections are reused from case to case; the
  // connection count at the end depends on it.
  HttpClient curl(Options(false)), own(Options(true));
  for (const Sent& s : cases) {
    const std::string url = server.Base() + s.url_path;
    ClientResponse a = Post(curl, url, s);
    ClientResponse b = Post(own, url, s);
    ASSERT_EQ(a.error, "") << s.url_path;
    ASSERT_EQ(b.error, "") << s.url_path;
    EXPECT_EQ(b.status, 200);
    auto seen = server.Requests();
    ASSERT_GE(seen.size(), 2u);
    // The posts run one after the other and are recorded before they are answered, so the last two
    // entries are curl's and then the own path's.
    const std::string& by_curl = seen[seen.size() - 2];
    const std::string& by_own = seen.back();
    EXPECT_EQ(by_own.substr(0, by_own.find("\r\n\r\n")), by_curl.substr(0, by_curl.find("\r\n\r\n"))) << s.url_path;
    // Compared as a plain bool so that a mismatch does not print megabytes of body; the check
    // above already shows differing heads.
    EXPECT_TRUE(by_own == by_curl) << s.url_path;
  }
  // "localhost" names the host as written.
  Sent s{"/l", {}, 5, false};
  ASSERT_EQ(Post(curl, "http://localhost:" + std::to_string(server.port()) + "/l", s).error, "");
  ASSERT_EQ(Post(own, "http://localhost:" + std::to_string(server.port()) + "/l", s).error, "");
  auto seen = server.Requests();
  EXPECT_EQ(seen[seen.size() - 1], seen[seen.size() - 2]);
  // One connection each for 127.0.0.1 and one for localhost, kept.
  EXPECT_EQ(server.Connections(), 4u);
}

TEST(Http1PostTest, LeavesToCurlWhatCurlWouldDoOtherwise) {
  Http1Poster p;
  const std::string plain = "POST /p HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\nContent-Length: 3\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  EXPECT_EQ(p.HeadFor("http://h:8080/p", "", 3), plain);
  // Port 80 is the scheme's default and is left out of "Host". An "Expect:" line with no value is
  // accepted and adds nothing to the head, while one with a value is declined below.
  EXPECT_EQ(p.HeadFor("http://h:80/p", "Expect:\n", 3),
            "POST /p HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nContent-Length: 3\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
  struct Case {
    const char* why;
    std::string url, lines;
  } declined[] = {
      {"TLS", "https://h/p", ""},
      {"a user in the URL", "http://u:pw@h/p", ""},
      {"an upper-case host", "http://Host/p", ""},
      {"an IPv6 host", "http://[::1]:80/p", ""},
      {"a space in the path", "http://h/a b", ""},
      {"a byte past ASCII in the query", "http://h/p?q=\xC3\xA9", ""},
      {"no scheme", "h/p", ""},
      {"curl's own Host", "http://h/p", "Host: other\n"},
      {"curl's own Accept", "http://h/p", "accept: text/plain\n"},
      {"a length", "http://h/p", "Content-Length: 9\n"},
      {"chunks", "http://h/p", "Transfer-Encoding: chunked\n"},
      {"a connection header", "http://h/p", "Connection: close\n"},
      {"an expectation", "http://h/p", "Expect: 100-continue\n"},
      {"a line break in a value", "http://h/p", "X-A: 1\r\n"},
      {"a name with a blank", "http://h/p", "X A: 1\n"},
  };
  // One poster answers all rows, so what it kept for the previous URL and header lines must not
  // leak into the next answer.
  for (const auto& c : declined) EXPECT_EQ(p.HeadFor(c.url, c.lines, 3), "") << c.why;
  // And it takes the next plain one again.
  EXPECT_EQ(p.HeadFor("http://h:8080/p", "", 3), plain);
}

TEST(Http1PostTest, ReadsEachAnswerAsCurlDoes) {
  // Every answer is read by curl and by the client's own post, each on a
  // connection of its own; the two readings must agree.
  struct Case {
    // `close` ends the connection after the answer: that marks the end of a body without a length,
    // and leaves "cut short" with 9 of its 50 bytes. With the limit of 8, one row declares 20
    // bytes and the other reaches 10 with its second chunk.
    const char* name;
    std::string answer;
    bool close;
    size_t limit;
  } cases[] = {
      {"length", "HTTP/1.1 202 Accepted\r\nX-Qz-Logging-Level: nologging\r\nContent-Length: 5\r\n\r\nhello", false, 1 << 20},
      {"chunks and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A:  two  \r\n\r\n3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       false, 1 << 20},
      {"to the close", "HTTP/1.1 200 OK\r\nX-B: 1\r\n\r\nall of it", true, 1 << 20},
      {"a 100 first", "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false,
       1 << 20},
      {"no content", "HTTP/1.1 204 No Content\r\nX-C: 1\r\n\r\n", false, 1 << 20},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", false, 1 << 20},
      {"an error status", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nRetry-After: 1\r\n\r\nbusy", false,
       1 << 20},
      {"over the limit by length", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789", false, 8},
      {"over the limit by chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
       false, 8},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly this", true, 1 << 20},
      {"nothing", "", true, 1 << 20},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true, 1 << 20},
      {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\nX-D: 4\n\nhi", false, 1 << 20},
  };
  for (const auto& c : cases) {
    RawServer server([&](size_t) { return RawServer::Answer{c.answer, c.close, {}}; });
    ClientResponse got[2];
    for (int own = 0; own < 2; ++own) {
      ClientOptions o = Options(own == 1);
      o.max_response_body = c.limit;
      // Bounds a reading that waits for bytes that never come, so it ends in an error instead of
      // hanging the test.
      o.timeout = std::chrono::milliseconds(3000);
      HttpClient client(o);
      got[own] = Post(client, server.Base() + "/r", Sent{"", {}, 40, false});
    }
    EXPECT_EQ(got[1].status, got[0].status) << c.name;
    EXPECT_EQ(got[1].error, got[0].error) << c.name;
    EXPECT_EQ(got[1].body, got[0].body) << c.name;
    EXPECT_EQ(got[1].failed_body_status, got[0].failed_body_status) << c.name;
    EXPECT_EQ(got[1].body_over_limit, got[0].body_over_limit) << c.name;
    EXPECT_EQ(got[1].headers.Fields(), got[0].headers.Fields()) << c.name;
  }
}

TEST(Http1PostTest, AnAnswerBeforeTheBodyIsOutEndsTheSending) {
  // A refusal sent after the head while the peer reads nothing more: the
  // answer is what the call gives, not a wait for the time-out.
  const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig";
  RawServer server([&](size_t) { return RawServer::Answer{refusal, false, {}}; }, true);
  ClientOptions o = Options(true);
  o.timeout = std::chrono::milliseconds(5000);
  HttpClient client(o);
  // `32 << 20` is 33,554,432 bytes, far more than socket buffers usually hold, so the send cannot
  // finish against a peer that has stopped reading.
  ClientResponse rs = Post(client, server.Base() + "/e", Sent{"", {}, 32 << 20, false});
  EXPECT_EQ(rs.error, "");
  EXPECT_EQ(rs.status, 413);
  EXPECT_EQ(rs.body, "big");
}

TEST(Http1PostTest, TimesOutOnASilentPeer) {
  RawServer server([](size_t) { return RawServer::Answer{"", false, {}}; });
  ClientOptions o = Options(true);
  o.timeout = std::chrono::milliseconds(300);
  HttpClient client(o);
  ClientResponse rs = Post(client, server.Base() + "/s", Sent{"", {}, 10, false});
  EXPECT_EQ(rs.status, 0);
  // The words after the prefix are libcurl's own text for a time-out, which the own path has to
  // reproduce.
  EXPECT_EQ(rs.error, "http client: Timeout was reached");

  // No listener at all.
  rs = Post(client, "http://127.0.0.1:1/s", Sent{"", {}, 10, false});
  EXPECT_EQ(rs.status, 0);
  EXPECT_EQ(rs.error, "http client: Couldn't connect to server");
}

TEST(Http1PostTest, AKeptConnectionThePeerLetGoIsMadeAgain) {
  // The server closes after its first answer (an idle time-out), and on
  // the second connection reads the first request and closes without a
  // word (a close racing the request): each time the post goes out again
  // on a new connection and succeeds, as curl's does.
  for (int own = 0; own < 2; ++own) {
    // `n` counts requests, not posts: 0 and 1 belong to the first two posts, 2 is the third post's
    // first try and 3 its repeat.
    RawServer server([](size_t n) {
      if (n == 0) return RawServer::Answer{Ok().bytes, true, {}};
      if (n == 2) return RawServer::Answer{"", true, {}};
      return Ok();
    });
    // One client makes all three posts, since only a connection kept from an earlier post can turn
    // out to be closed.
    HttpClient client(Options(own == 1));
    for (int i = 0; i < 3; ++i) {
      // Time for the close to reach the client.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ClientResponse rs = Post(client, server.Base() + "/k", Sent{"", {}, 100, false});
      EXPECT_EQ(rs.error, "") << own << " " << i;
      EXPECT_EQ(rs.status, 200) << own << " " << i;
    }
    // Requests 0, 1, 2 (dropped), 2 again, on three connections.
    EXPECT_EQ(server.Requests().size(), 4u) << own;
    EXPECT_EQ(server.Connections(), 3u) << own;
  }
}

}  // namespace
}  // namespace dorrik::http
