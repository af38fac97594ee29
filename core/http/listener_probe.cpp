#include "core/http/listener_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <grpcpp/server_posix.h>

#include "core/http/h2_probe.h"
#include "core/log/log.h"

namespace dorrik::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// A client that sent the HTTP/2 preface but no request yet is not gRPC
// once it has been quiet this long (it may wait for our settings).
constexpr auto kGrpcProbeQuiet = std::chrono::milliseconds(250);

}  // namespace

awaitable<std::optional<Probe>> ProbeSocket(tcp::socket& sock, const ListenerOptions& o,
                                          std::shared_ptr<SocketConnection> conn, bool* settings_sent) {
  const auto deadline = std::chrono::steady_clock::now() + o.header_timeout;
  asio::steady_timer timer(sock.get_executor());
  conn->waiter = &timer;
  struct Clear {
    SocketConnection* c;
    ~Clear() { c->waiter = nullptr; }
  } clear{conn.get()};
  std::string data(kProbeBytes, '\0');
  size_t last = 0;
  auto last_change = std::chrono::steady_clock::now();
  for (;;) {
    if (last == 0) {
      timer.expires_at(deadline);
      auto r = co_await (sock.async_wait(tcp::socket::wait_read, kUseTuple) ||
                         timer.async_wait(kUseTuple));
      if (r.index() == 1 || conn->closed) co_return std::nullopt;
      if (std::get<0>(std::get<0>(r))) co_return std::nullopt;
    } else {
      // Data is pending but not yet enough: look again shortly.
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(kUseTuple);
      if (conn->closed || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    }
    ssize_t n = ::recv(sock.native_handle(), data.data(), data.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return std::nullopt;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return std::nullopt;
    }
    size_t got = static_cast<size_t>(n);
    auto now = std::chrono::steady_clock::now();
    if (got != last) last_change = now;
    last = got;
    auto p = ProbeConnection(std::string_view(data.data(), got), o.grpc != nullptr && !GrpcOnly(o));
    if (p != Probe::NeedMore) co_return p;
    if (o.grpc && !*settings_sent && got >= kH2Preface.size()) {
      // gRPC clients wait for the server's settings before the first call.
      if (::send(sock.native_handle(), kEmptySettings.data(), kEmptySettings.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(kEmptySettings.size())) {
        co_return std::nullopt;
      }
      *settings_sent = true;
    }
    if (got >= kH2Preface.size() && (got == data.size() || now - last_change >= kGrpcProbeQuiet)) {
      co_return Probe::Http2;
    }
  }
}

awaitable<std::optional<Probe>> ProbeTls(TlsStream& stream, std::string& seen, bool* settings_sent) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return std::nullopt;
    seen.append(buf.data(), n);
    auto p = ProbeConnection(seen, true);
    if (p == Probe::Http1) co_return std::nullopt;  // not HTTP/2 after choosing "h2"
    if (p != Probe::NeedMore) co_return p;
    if (!*settings_sent && seen.size() >= kH2Preface.size()) {
      // gRPC clients wait for the server's settings before the first call.
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kEmptySettings), kUseTuple);
      if (wec) co_return std::nullopt;
      *settings_sent = true;
    }
    if (seen.size() >= kProbeBytes) co_return Probe::Http2;
  }
}

awaitable<void> RelayToGrpc(TlsStream& stream, std::string seen, IoExecutor exec, const ListenerOptions& o) {
  int fds[2];
  // grpc++ expects a non-blocking descriptor, as accepted sockets are.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    LError(nullptr, o.label, "socketpair for gRPC failed: ", std::strerror(errno));
    co_return;
  }
  asio::local::stream_protocol::socket local(exec);
  beast::error_code ec;
  local.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    co_return;
  }
  auto& tcp_socket = beast::get_lowest_layer(stream);
  tcp_socket.expires_never();
  // What the probe read goes first, before the hand-over: grpc++ reads
  // what is waiting on a new connection at once (the cleartext path hands
  // over with the request waiting too). The probe keeps it under the
  // socket buffer (64 KiB and one read).
  auto [wec, wn] = co_await asio::async_write(local, asio::buffer(seen), kUseTuple);
  if (wec) {
    ::close(fds[1]);
    co_return;
  }
  seen.clear();
  seen.shrink_to_fit();
  grpc::AddInsecureChannelFromFd(o.grpc, fds[1]);  // grpc++ owns fds[1] now
  // Each direction closes both ends when it stops, which ends the other.
  auto close_both = [&] {
    beast::error_code ignored;
    local.close(ignored);
    tcp_socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket.socket().close(ignored);
  };
  // Copies one direction until either side fails.
  auto pump = [&](auto& from, auto& to) -> awaitable<void> {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
      if (rec) break;
      auto [e, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUseTuple);
      if (e) break;
    }
    close_both();
  };
  co_await (pump(stream, local) && pump(local, stream));
}

}  // namespace dorrik::http::detail
