// One peer's share of a listener's connections and of the request-body
// budget: a client that holds many connections or many unfinished bodies
// is held to its share, and the other clients are still served.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>

#include <fstream>
#include <future>

#include "core/http/grpc_server.h"
#include "core/http/h2_probe.h"
#include "core/http/request_budget.h"
#include "core/http/server.h"
#include "core/http/testutil.h"
#include "core/stats/stats_records.h"

namespace dorrik::http {
namespace {

using testing::ConnectLoopbackFrom;
using testing::RunCurl;
using testing::TestData;
using testing::Url;

using Ms = std::chrono::milliseconds;

std::unique_ptr<Server> StartOrDie(ListenerOptions o) {
  o.address = "127.0.0.1:0";
  std::string err;
  auto s = Server::Start(std::move(o), &err);
  EXPECT_TRUE(s) << err;
  return s;
}

void Answer(const ExchangePtr& ex) {
  ex->response().Set(200, "got " + std::to_string(ex->request().body.size()), "text/plain");
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What the server sends within `limit`, and whether it closed.
std::string Read(int fd, Ms limit, bool* closed) {
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  std::string out;
  *closed = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 20) > 0) {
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

// A whole GET from `from`, answered (or not) within `limit`.
std::string GetFrom(uint16_t port, const char* from, Ms limit = Ms(3000)) {
  int fd = ConnectLoopbackFrom(port, from);
  if (fd < 0) return "connect failed";
  SendAll(fd, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string got = Read(fd, limit, &closed);
  ::close(fd);
  return got;
}

std::string PostHead(size_t length) {
  return "POST /kong HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

bool WaitFor(const std::function<bool()>& cond, Ms limit = Ms(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(2));
  }
  return true;
}

TEST(PeerLimitsTest, OnePeerHoldsAtMostItsShareOfTheConnections) {
  ListenerOptions o;
  o.handler = Answer;
  o.h2c = true;
  o.max_connections = 6;
  o.max_peer_connections = 3;
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  const uint64_t refused = Get(HTTPListenerStats.PeerConnectionsRefused);
  const uint64_t at_cap = Get(HTTPListenerStats.ConnectionCapReached);
  bool closed = false;

  // Three silent connections of one peer are kept; its fourth is closed at
  // once, counted, while another peer is served.
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectLoopbackFrom(s->Port(), "127.0.0.1"));
    ASSERT_GE(held.back(), 0);
    Read(held.back(), Ms(50), &closed);
    EXPECT_FALSE(closed) << i;
  }
  int over = ConnectLoopbackFrom(s->Port(), "127.0.0.1");
  ASSERT_GE(over, 0);
  SendAll(over, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Read(over, Ms(3000), &closed), "");
  EXPECT_TRUE(closed);
  ::close(over);
  EXPECT_EQ(Get(HTTPListenerStats.PeerConnectionsRefused), refused + 1);
  EXPECT_EQ(GetFrom(s->Port(), "127.0.0.2").rfind("HTTP/1.1 200 ", 0), 0u);

  // The listener's cap: three more peers' connections fill it, the next
  // waits in the backlog (counted once) until one of them goes.
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(ConnectLoopbackFrom(s->Port(), from));
    ASSERT_GE(held.back(), 0);
    Read(held.back(), Ms(50), &closed);
    EXPECT_FALSE(closed) << from;
  }
  int waiting = ConnectLoopbackFrom(s->Port(), "127.0.0.5");
  ASSERT_GE(waiting, 0);
  SendAll(waiting, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Read(waiting, Ms(300), &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_EQ(Get(HTTPListenerStats.ConnectionCapReached), at_cap + 1);
  ::close(held.front());
  held.erase(held.begin());
  EXPECT_EQ(Read(waiting, Ms(3000), &closed).rfind("HTTP/1.1 200 ", 0), 0u);
  ::close(waiting);
  // Below the cap again, the peer's freed slot takes a new connection.
  EXPECT_EQ(GetFrom(s->Port(), "127.0.0.1").rfind("HTTP/1.1 200 ", 0), 0u);
  for (int fd : held) ::close(fd);
}

// The listeners running share the descriptors the open files limit leaves
// to their connections: two listeners asking 100 connections each under a
// budget of 8 serve 4 each, the next connection waits in the backlog while
// the other listener still answers, and once that one is gone the first
// takes the whole budget.
TEST(PeerLimitsTest, ListenersShareTheDescriptorBudget) {
  struct NoBudgetAfter {
    ~NoBudgetAfter() { SetListenerDescriptorBudget(0); }
  } no_budget_after;
  SetListenerDescriptorBudget(8);
  ListenerOptions o;
  o.handler = Answer;
  o.max_connections = 100;
  o.max_peer_connections = 100;
  auto a = StartOrDie(o);
  auto b = StartOrDie(o);
  ASSERT_TRUE(a && b);
  bool closed = false;
  std::vector<int> held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(ConnectLoopbackFrom(a->Port(), from));
    ASSERT_GE(held.back(), 0);
    Read(held.back(), Ms(50), &closed);
    EXPECT_FALSE(closed) << from;
  }
  int waiting = ConnectLoopbackFrom(a->Port(), "127.0.0.5");
  ASSERT_GE(waiting, 0);
  SendAll(waiting, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Read(waiting, Ms(300), &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_EQ(GetFrom(b->Port(), "127.0.0.6").rfind("HTTP/1.1 200 ", 0), 0u);
  b.reset();
  EXPECT_EQ(Read(waiting, Ms(3000), &closed).rfind("HTTP/1.1 200 ", 0), 0u);
  ::close(waiting);
  for (int fd : held) ::close(fd);
}

TEST(PeerLimitsTest, DescriptorBudgetForTheOpenFilesLimit) {
  const std::pair<size_t, size_t> cases[] = {
      {20000, 18000},         // a tenth kept
      {1048576, 943719},
      {4096, 3072},           // at least 1,024 kept
      {1024, 512},            // at most half kept
      {100, 50},
      {0, 0},
  };
  for (auto [limit, budget] : cases) EXPECT_EQ(ListenerDescriptorBudgetFor(limit), budget) << limit;
}

// A small HTTP/2 client on a blocking socket: each stream sends the bytes
// of body it is given and then neither sends more nor ends, so that its
// body stays unfinished at the server.
class HeldH2Client {
 public:
  explicit HeldH2Client(int fd) : fd_(fd) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~HeldH2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a POST stream; `declared` is its content-length (none when
  // negative).
  int32_t Post(long declared, size_t send) {
    auto body = std::make_unique<size_t>(send);
    const std::string length = std::to_string(declared);
    std::vector<nghttp2_nv> nva = {Nv(":method", "POST"), Nv(":scheme", "http"), Nv(":authority", "x"),
                                   Nv(":path", "/kong")};
    if (declared >= 0) nva.push_back(Nv("content-length", length));
    nghttp2_data_provider prov;
    prov.source.ptr = body.get();
    prov.read_callback = &ReadBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prov, nullptr);
    bodies_.push_back(std::move(body));
    Pump(Ms(20));
    return id;
  }

  // The stream's answer, once it came within `limit`; 0 otherwise.
  int Status(int32_t id, Ms limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (status_.count(id) == 0 && std::chrono::steady_clock::now() < end) Pump(Ms(20));
    return status_.count(id) ? status_[id] : 0;
  }

 private:
  // `v` must outlive the submit: a literal, or a string the caller holds.
  static nghttp2_nv Nv(const char* n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n)), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
            std::strlen(n), v.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME};
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t*,
                          nghttp2_data_source* source, void*) {
    auto* left = static_cast<size_t*>(source->ptr);
    if (*left == 0) return NGHTTP2_ERR_DEFERRED;
    const size_t n = std::min(length, *left);
    std::memset(buf, 'b', n);
    *left -= n;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<HeldH2Client*>(user)->status_[frame->hd.stream_id] =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  void Pump(Ms wait) {
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      SendAll(fd_, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      uint8_t buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<size_t>> bodies_;
  std::map<int32_t, int> status_;
};

// With 64 KiB for one peer and 24 KiB for one connection out of 1 MiB: a
// peer's unfinished bodies past its ceiling get 503 over HTTP/1 and
// HTTP/2, counted by the ceiling they hit, while other connections and
// peers are still served, and each client's only body is held to the
// budget alone.
TEST(PeerLimitsTest, OnePeerIsHeldToItsBodyCeilings) {
  // An HTTP/2 session may end on its I/O thread after the listener is
  // gone and give its last bytes back then: the budget outlives the test.
  static RequestBudget& budget = *new RequestBudget(1 << 20);
  budget.SetCeilings(64 * 1024, 24 * 1024);
  ListenerOptions o;
  o.handler = Answer;
  o.h2c = true;
  o.request_budget = &budget;
  o.body_timeout = std::chrono::milliseconds(600);  // a declared body waits 300 ms for room
  auto s = StartOrDie(o);
  ASSERT_TRUE(s);
  bool closed = false;
  const uint64_t peer_refused = Get(HTTPListenerStats.BodyPeerCeilingRefused);
  const uint64_t conn_refused = Get(HTTPListenerStats.BodyConnectionCeilingRefused);
  const uint64_t budget_refused = Get(HTTPListenerStats.BodyBudgetRefused);

  // HTTP/1: one peer's unfinished 40,000-byte body (over the connection's
  // ceiling, but its only one).
  int first = ConnectLoopbackFrom(s->Port(), "127.0.0.1");
  ASSERT_GE(first, 0);
  ASSERT_TRUE(SendAll(first, PostHead(40000) + "bbbb"));
  ASSERT_TRUE(WaitFor([&] { return budget.PeerInUse("127.0.0.1") == 40000; }));
  struct Case {
    const char* from;
    size_t length;
    int status;
  } cases[] = {
      {"127.0.0.1", 40000, 503},  // 80,000 for the peer
      {"127.0.0.1", 20000, 200},  // 60,000
      {"127.0.0.2", 40000, 200},  // another peer
  };
  for (const auto& c : cases) {
    int fd = ConnectLoopbackFrom(s->Port(), c.from);
    ASSERT_GE(fd, 0);
    SendAll(fd, PostHead(c.length) + std::string(c.length, 'b'));
    std::string got = Read(fd, Ms(3000), &closed);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.from << " " << c.length << ": " << got;
  }
  EXPECT_EQ(Get(HTTPListenerStats.BodyPeerCeilingRefused), peer_refused + 1);
  ASSERT_TRUE(SendAll(first, std::string(40000 - 4, 'b')));
  EXPECT_NE(Read(first, Ms(3000), &closed).find("got 40000"), std::string::npos);
  ::close(first);
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; }));

  // HTTP/2: the streams of one connection past its ceiling, declared or
  // not, while another connection of the same peer and another peer are
  // served.
  {
    HeldH2Client h2(ConnectLoopbackFrom(s->Port(), "127.0.0.3"));
    const int32_t held = h2.Post(20000, 100);
    ASSERT_TRUE(WaitFor([&] { return budget.PeerInUse("127.0.0.3") == 20000; }));
    const int32_t declared = h2.Post(20000, 0);
    EXPECT_EQ(h2.Status(declared, Ms(3000)), 503);
    const int32_t undeclared = h2.Post(-1, 10000);
    EXPECT_EQ(h2.Status(undeclared, Ms(3000)), 503);
    EXPECT_EQ(Get(HTTPListenerStats.BodyConnectionCeilingRefused), conn_refused + 2);
    for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
      auto r = RunCurl({"--http2-prior-knowledge", "--interface", from, "--data-binary", std::string(20000, 'b'), "-o",
                        "/dev/null", "-w", "%{http_code}", Url(s->Port(), "/kong")});
      EXPECT_EQ(r.out, "200") << from;
    }
    EXPECT_EQ(h2.Status(held, Ms(50)), 0);  // still unfinished
  }
  EXPECT_TRUE(WaitFor([&] { return budget.InUse() == 0; }));
  // Each peer's share is given back too (read under its lock, so the
  // budget is not destroyed under a hold's last release).
  for (const char* peer : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_TRUE(WaitFor([&] { return budget.PeerInUse(peer) == 0; })) << peer;
  EXPECT_EQ(Get(HTTPListenerStats.BodyBudgetRefused), budget_refused);
}

// A gRPC client of its own: one connection, not shared with the other
// channels of the process.
std::shared_ptr<grpc::Channel> OwnGrpcChannel(uint16_t port, bool tls) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls) {
    std::ifstream ca_in(TestData("ca.crt"));
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(ca_in), {});
    args.SetSslTargetNameOverride("localhost");
    creds = grpc::SslCredentials(ssl);
  }
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args);
}

grpc::Status HealthCheck(grpc::Channel& channel) {
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&](grpc::Status st) { done.set_value(st); });
  return done.get_future().get();
}

// A connection handed to the grpc++ server keeps its place in the
// listener's count and in its peer's share for as long as the server
// serves it: a peer holding its share of gRPC connections has a further
// one closed at once, counted, while another peer is served; once the
// server closes them (here: their client went), the places come back. A
// connection that never becomes HTTP/2 is closed at the header time-out.
// On a port shared with HTTP, on a gRPC-only port and under TLS.
TEST(PeerLimitsTest, HandedOverGrpcConnectionsKeepTheirPlace) {
  grpc::EnableDefaultHealthCheckService(true);
  struct Case {
    const char* name;
    bool with_http;
    bool tls;
  };
  for (const Case& c : {Case{"beside HTTP", true, false}, Case{"gRPC only", false, false},
                        Case{"gRPC only, TLS", false, true}}) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto grpc_server = StartGrpcServer(GrpcServerOptions{}, &err);
    ASSERT_TRUE(grpc_server) << err;
    // The gRPC-only ports' options are the ones the daemon's gRPC ports take.
    ListenerOptions o = c.with_http ? ListenerOptions{} : GrpcOnlyListener("127.0.0.1:0", "grpc: ", grpc_server.get());
    o.handler = Answer;
    o.h2c = c.with_http;
    o.grpc = grpc_server.get();
    o.header_timeout = Ms(1000);
    o.max_connections = 8;
    o.max_peer_connections = 2;
    if (c.tls) o.tls = TlsOptions{TestData("server.crt"), TestData("server.key"), false, {}};
    auto s = StartOrDie(o);
    ASSERT_TRUE(s);

    std::vector<std::shared_ptr<grpc::Channel>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(OwnGrpcChannel(s->Port(), c.tls));
      grpc::Status st = HealthCheck(*held.back());
      ASSERT_TRUE(st.ok()) << i << ": " << st.error_message();
    }
    // Well after the hand-over, the two still count.
    std::this_thread::sleep_for(Ms(600));
    const uint64_t refused = Get(HTTPListenerStats.PeerConnectionsRefused);
    int over = ConnectLoopbackFrom(s->Port(), "127.0.0.1");
    ASSERT_GE(over, 0);
    bool closed = false;
    EXPECT_EQ(Read(over, Ms(3000), &closed), "");
    EXPECT_TRUE(closed);
    ::close(over);
    EXPECT_EQ(Get(HTTPListenerStats.PeerConnectionsRefused), refused + 1);
    if (!c.tls) {
      // Another peer's HTTP/2 preface is answered with the server's settings.
      int other = ConnectLoopbackFrom(s->Port(), "127.0.0.2");
      ASSERT_GE(other, 0);
      SendAll(other, std::string(detail::kH2Preface) + std::string(detail::kEmptySettings));
      EXPECT_GE(Read(other, Ms(500), &closed).size(), 9u);
      EXPECT_FALSE(closed);
      ::close(other);
    }
    {
      // A connection that never finishes its preface (or its TLS
      // handshake) is closed at the header time-out, not kept by anyone.
      int slow = ConnectLoopbackFrom(s->Port(), "127.0.0.3");
      ASSERT_GE(slow, 0);
      if (!c.tls) SendAll(slow, std::string(detail::kH2Preface.substr(0, 10)));
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Read(slow, Ms(5000), &closed), "");
      EXPECT_TRUE(closed);
      EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(800));
      ::close(slow);
    }
    EXPECT_TRUE(HealthCheck(*held.front()).ok());  // the held connections still serve

    held.clear();
    EXPECT_TRUE(WaitFor(
        [&] {
          auto a = OwnGrpcChannel(s->Port(), c.tls), b = OwnGrpcChannel(s->Port(), c.tls);
          return HealthCheck(*a).ok() && HealthCheck(*b).ok();
        },
        Ms(10000)));
    s->Stop();
    grpc_server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace dorrik::http
