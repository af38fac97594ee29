// What the connection types share with the listener that accepted them.
// Not part of the public interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/http/exchange.h"
#include "core/http/server.h"

namespace boost::asio {
class io_context;
}

namespace dorrik::http::detail {

// The I/O thread's context for the next connection, round robin.
boost::asio::io_context& NextIoContext();

// A live connection, closable from any thread.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Close() = 0;
};

// The listener's side, kept alive by every connection it accepted.
class ListenerCore {
 public:
  explicit ListenerCore(ListenerOptions o) : options(std::move(o)) {}

  // Runs the listener's handler (or its router) for one exchange.
  void Dispatch(const ExchangePtr& ex) const {
    if (options.handler) {
      options.handler(ex);
    } else {
      (options.router ? *options.router : SharedRouteTable()).Dispatch(ex);
    }
  }

  // The budget this listener's bodies take their share of.
  RequestBudget& Budget() const {
    return options.request_budget ? *options.request_budget : SharedRequestBudget();
  }

  uint64_t Track(std::weak_ptr<Connection> c) {
    std::lock_guard lock(mu);
    uint64_t id = ++next_id;
    if (closing) {
      if (auto sp = c.lock()) sp->Close();
    }
    conns.emplace(id, std::move(c));
    return id;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  void CloseAll() {
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> copy;
    {
      std::lock_guard lock(mu);
      closing = true;
      copy = conns;
    }
    for (auto& [id, w] : copy) {
      if (auto c = w.lock()) c->Close();
    }
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }

  const ListenerOptions options;

 private:
  std::mutex mu;
  bool closing = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
};

// Drops header fields that could split a message (CR, LF or NUL inside a
// name or value): a handler must not be able to inject fields.
bool SafeField(std::string_view name, std::string_view value);

}  // namespace dorrik::http::detail
