// A cleartext or TLS connection of the listener while it is served as
// HTTP/1 or still probed: what the listener, the HTTP/1 reader and the
// probe share. Not part of the public interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/message.h"
#include "core/http/server_internal.h"

namespace dorrik::http::detail {

// Completion token of the listener's coroutines: (error, result) tuples,
// no exceptions.
inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using IoExecutor = boost::asio::io_context::executor_type;

// One HTTP/1 (or still probing) connection: closable from Stop(), with a
// watchdog that closes it once its current deadline has passed. Moving the
// deadline is a plain store, so requests cost no timer operations; the
// watchdog looks every `tick`.
class SocketConnection : public Connection,
                         public std::enable_shared_from_this<SocketConnection> {
 public:
  explicit SocketConnection(IoExecutor exec) : exec(exec), watchdog_(exec), response_timer(exec) {}

  void Close() override {
    boost::asio::post(exec, [self = shared_from_this()] { self->CloseNow(); });
  }
  void CloseNow() {
    closed = true;
    if (socket) {
      boost::system::error_code ec;
      socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
    if (waiter) waiter->cancel();
    response_timer.cancel();
    watchdog_.cancel();
  }

  void Deadline(std::chrono::milliseconds d) { deadline_ = std::chrono::steady_clock::now() + d; }
  void DeadlineAt(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  void NoDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

  void StartWatch(std::chrono::milliseconds tick) {
    boost::asio::co_spawn(exec, Watch(shared_from_this(), tick), boost::asio::detached);
  }
  void StopWatch() {
    watching_ = false;
    watchdog_.cancel();
  }

  // Hands a response over to the connection from any thread.
  void Deliver(Response&& r) {
    if (exec.running_in_this_thread()) {
      response = std::move(r);
      response_timer.cancel();
      return;
    }
    boost::asio::post(exec, [self = shared_from_this(), r = std::move(r)]() mutable {
      self->response = std::move(r);
      self->response_timer.cancel();
    });
  }

  // Set and cleared on the connection's own I/O thread.
  IoExecutor exec;
  boost::asio::ip::tcp::socket* socket = nullptr;
  boost::asio::steady_timer* waiter = nullptr;
  bool closed = false;
  std::optional<Response> response;

 private:
  static boost::asio::awaitable<void> Watch(std::shared_ptr<SocketConnection> self, std::chrono::milliseconds tick) {
    while (self->watching_ && !self->closed) {
      self->watchdog_.expires_after(tick);
      co_await self->watchdog_.async_wait(kUseTuple);
      if (!self->watching_ || self->closed) break;
      if (std::chrono::steady_clock::now() >= self->deadline_) {
        self->CloseNow();
        break;
      }
    }
  }

  boost::asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool watching_ = true;

 public:
  boost::asio::steady_timer response_timer;
};

}  // namespace dorrik::http::detail
