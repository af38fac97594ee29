// What the connection types share with the listener that accepted them.
// Not part of the public interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/http/body_cap.h"
#include "core/http/exchange.h"
#include "core/http/server.h"
#include "core/log/summed_line.h"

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
  explicit ListenerCore(ListenerOptions o);
  ~ListenerCore();
  ListenerCore(const ListenerCore&) = delete;
  ListenerCore& operator=(const ListenerCore&) = delete;

  // Runs the listener's handler (or its router) for one exchange.
  void Dispatch(const ExchangePtr& ex) const {
    if (options.handler) {
      options.handler(ex);
    } else {
      (options.router ? *options.router : SharedRouteTable()).Dispatch(ex);
    }
  }

  // Whether a body over the cap reaches the handler cut to the cap
  // instead of being answered 413.
  bool TakesPartialBody(std::string_view method, std::string_view path) const {
    if (options.handler) return options.partial_bodies;
    return (options.router ? *options.router : SharedRouteTable()).TakesPartialBody(method, path);
  }

  // The budget this listener's bodies take their share of.
  RequestBudget& Budget() const {
    return options.request_budget ? *options.request_budget : SharedRequestBudget();
  }

  // Tracks a connection of `peer` (its address) until Untrack. With
  // `admit`, a new connection whose peer already holds its share of the
  // cap is not tracked: answers 0, counted and logged, and the caller
  // closes it. Without, the connection takes over a slot its peer was
  // admitted to (an HTTP/2 session replacing the socket it was read from).
  uint64_t Track(std::weak_ptr<Connection> c, const std::string& peer, bool admit = false);
  void Untrack(uint64_t id);
  // The tracked connection `id` is handed to a grpc++ server as the socket
  // `fd`: it keeps its slot (and its peer's) until grpc++ closes it. Call
  // before the hand-over, so the socket is known by what it is and not only
  // by its number. grpc++ says nothing when it closes a connection, so
  // ScanHandedOver, run every kHandedOverScan, looks whether each such
  // number still names its socket and frees the slots of those that do not.
  void HandOver(uint64_t id, int fd);
  void ScanHandedOver();
  void CloseAll();
  size_t Count() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  size_t PeerCount(const std::string& peer);

  // The accept loop found the listener at its cap: counted and logged
  // once each time it gets there, not for every wait.
  void NoteAtCap();
  void NoteBelowCap() { at_cap = false; }

  // The cap in force: max_connections, or the listener's share of the
  // descriptor budget when that is less (SetListenerDescriptorBudget).
  size_t Cap() const;
  // One peer's share of Cap().
  size_t PeerShare() const;

  const ListenerOptions options;
  const size_t max_connections;       // the cap asked for
  const size_t max_peer_connections;  // one peer's share of it
  BodyCapNotes body_cap;  // bodies over options.body_limit

 private:
  struct Tracked {
    std::weak_ptr<Connection> conn;
    std::string peer;
  };
  struct HandedOver {
    uint64_t id;
    int fd;
    uint64_t dev;
    uint64_t ino;
  };
  std::mutex mu;
  bool closing = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, Tracked> conns;
  std::unordered_map<std::string, size_t> per_peer;  // peers with connections only
  bool at_cap = false;                               // the accept loop's
  SummedLine cap_line;
  SummedLine peer_line;
  std::mutex handed_mu;  // after `mu` when both are taken
  std::vector<HandedOver> handed;
};

// How often a listener looks for the handed-over connections grpc++ closed.
inline constexpr std::chrono::milliseconds kHandedOverScan{250};

// Drops header fields that could split a message (CR, LF or NUL inside a
// name or value): a handler must not be able to inject fields.
bool SafeField(std::string_view name, std::string_view value);

}  // namespace dorrik::http::detail
