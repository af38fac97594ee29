// A cleartext or TLS connection of the listener while it is served as
// HTTP/1 or still probed: what the listener, the HTTP/1 reader and the
// probe share. Not part of the public interface.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/exchange_slot.h"
#include "core/http/io.h"
#include "core/http/message.h"
#include "core/http/server_internal.h"
#include "core/http/stage_times.h"
#include "core/sync/adaptive_mutex.h"

namespace dorrik::http::detail {

// Completion token of the listener's coroutines: (error, result) tuples,
// no exceptions.
inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using IoExecutor = boost::asio::io_context::executor_type;

// The status line and header of a response for the wire, into `h`, which a
// connection reuses from one response to the next (server.cpp); the body
// goes out beside it.
void WireHeader(const Response& r, unsigned version, bool keep_alive, std::string& h);
// Writes `head` and then `body` to the socket `fd` without blocking;
// answers how many bytes went out (0 after an error).
size_t SendNow(int fd, std::string_view head, std::string_view body);
// Whether a response of this status carries no body.
inline bool Bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// One HTTP/1 (or still probing) connection: closable from Stop(), with a
// watchdog that closes it once its current deadline has passed. Moving the
// deadline is a plain store, so requests cost no timer operations; the
// watchdog looks every `tick`.
//
// Direct replies. When a handler answers from a worker, posting the answer
// back to the I/O thread wakes that thread once more per request, and on a
// busy machine every wake-up is a wait for a processor. So on a cleartext
// keep-alive connection the reader, instead of waiting for the answer,
// starts reading the next request (`BeginOverlappedRead`), and the worker
// that answers writes the reply to the socket itself, without blocking:
// the I/O thread then wakes only when the client's next bytes come. A reply
// that the socket does not take whole goes back to the I/O thread, which
// ends its read and writes the rest. `mu_` orders the worker's write
// against the reader's state changes and against closing the descriptor.
class SocketConnection : public Connection,
                         public std::enable_shared_from_this<SocketConnection> {
 public:
  // Where the answer of the request being served stands.
  enum class Reply {
    kHandler,  // the handler has it; the reader waits for the answer
    kReading,  // the handler has it; the reader waits in a read
    kWritten,  // a worker wrote the whole reply to the socket
    kPosted,   // the answer (or its unwritten rest) goes to the reader
  };

  explicit SocketConnection(IoExecutor exec) : exec(exec), watchdog_(exec), response_timer(exec) {}

  void Close() override {
    boost::asio::post(exec, [self = shared_from_this()] { self->CloseNow(); });
  }
  void CloseNow() {
    closed = true;
    DisableDirect();
    if (socket) {
      boost::system::error_code ec;
      socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      socket->close(ec);
    }
    if (waiter) waiter->cancel();
    response_timer.cancel();
    watchdog_.cancel();
  }

  void Deadline(std::chrono::milliseconds d) { DeadlineAt(std::chrono::steady_clock::now() + d); }
  void DeadlineAt(std::chrono::steady_clock::time_point t) { deadline_.store(t, std::memory_order_relaxed); }
  void NoDeadline() { DeadlineAt(std::chrono::steady_clock::time_point::max()); }

  void StartWatch(std::chrono::milliseconds tick) {
    boost::asio::co_spawn(exec, Watch(shared_from_this(), tick), boost::asio::detached);
  }
  void StopWatch() {
    watching_ = false;
    watchdog_.cancel();
  }

  // Direct replies on descriptor `fd`, with `idle` as the deadline after a
  // reply; `fd` stays open until DisableDirect. I/O thread.
  void EnableDirect(int fd, std::chrono::milliseconds idle) {
    std::lock_guard lock(mu_);
    fd_ = fd;
    idle_ = idle;
  }
  // No more direct replies: before the descriptor closes. Any thread.
  void DisableDirect() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }

  // A request goes to its handler. I/O thread.
  void BeginRequest(unsigned version, bool keep_alive, const StageTimes& stamped) {
    std::lock_guard lock(mu_);
    stages = stamped;
    response.reset();
    rest.reset();
    reply_ = Reply::kHandler;
    version_ = version;
    keep_alive_ = keep_alive;
  }
  // Whether the reader may wait in a read for the next request while the
  // handler works; if so, the answer is written directly. I/O thread.
  bool BeginOverlappedRead() {
    std::lock_guard lock(mu_);
    if (reply_ != Reply::kHandler || fd_ < 0 || !keep_alive_) return false;
    reply_ = Reply::kReading;
    return true;
  }
  // The read has ended: where the answer stands. Unanswered, the answer
  // will be posted to the reader from now on. I/O thread.
  Reply EndOverlappedRead() {
    std::lock_guard lock(mu_);
    Reply r = reply_;
    if (r == Reply::kReading) reply_ = Reply::kHandler;
    return r;
  }

  // The exchange of the next request, in the connection's own block when
  // the last one let it go (exchange_slot.h). Its sender holds the
  // connection by a plain pointer: the exchange's allocator keeps the
  // connection alive. I/O thread.
  ExchangePtr MakeExchange(Request request) {
    return MakeSlotExchange(std::shared_ptr<ExchangeSlot>(shared_from_this(), &exchange_slot_), std::move(request),
                            [c = this](Response&& r) { c->Deliver(std::move(r)); });
  }

  // Hands a response over to the connection from any thread.
  void Deliver(Response&& r) {
    std::unique_lock lock(mu_);
    if (reply_ == Reply::kReading) {
      std::string unwritten;
      if (WriteDirect(r, unwritten)) {
        reply_ = Reply::kWritten;
        Deadline(idle_);
        return;
      }
      reply_ = Reply::kPosted;
      lock.unlock();
      // The reader waits in its read: it ends the read and writes the rest.
      PostToIo(exec, [self = shared_from_this(), unwritten = std::move(unwritten)]() mutable {
        self->rest = std::move(unwritten);
        if (self->socket) {
          boost::system::error_code ec;
          self->socket->cancel(ec);
        }
        self->response_timer.cancel();
      });
      return;
    }
    reply_ = Reply::kPosted;
    lock.unlock();
    if (exec.running_in_this_thread()) {
      response = std::move(r);
      response_timer.cancel();
      return;
    }
    PostToIo(exec, [self = shared_from_this(), r = std::move(r)]() mutable {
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
  // The part of a direct reply that the socket did not take: wire bytes.
  std::optional<std::string> rest;
  // The request's stage stamps (stage_times.h): set in BeginRequest, then
  // by the worker, recorded at the reply.
  StageTimes stages;

 private:
  // Writes the whole reply without blocking; false with what is left to
  // write (all of it after an error: the reader's write then fails too).
  // Holds `mu_`.
  bool WriteDirect(const Response& r, std::string& unwritten);

  static boost::asio::awaitable<void> Watch(std::shared_ptr<SocketConnection> self, std::chrono::milliseconds tick) {
    while (self->watching_ && !self->closed) {
      self->watchdog_.expires_after(tick);
      co_await self->watchdog_.async_wait(kUseTuple);
      if (!self->watching_ || self->closed) break;
      if (std::chrono::steady_clock::now() >= self->deadline_.load(std::memory_order_relaxed)) {
        self->CloseNow();
        break;
      }
    }
  }

  ExchangeSlot exchange_slot_;
  boost::asio::steady_timer watchdog_;
  // Written by a worker after a direct reply, read by the watchdog.
  std::atomic<std::chrono::steady_clock::time_point> deadline_{std::chrono::steady_clock::time_point::max()};
  bool watching_ = true;

  AdaptiveMutex mu_;
  int fd_ = -1;  // the cleartext socket's descriptor while direct replies may go out
  std::chrono::milliseconds idle_{0};
  Reply reply_ = Reply::kHandler;
  unsigned version_ = 11;
  bool keep_alive_ = false;

 public:
  boost::asio::steady_timer response_timer;
};

}  // namespace dorrik::http::detail
