// An HTTP listener: HTTP/1.1 keep-alive, cleartext HTTP/2 with prior
// knowledge, TLS with ALPN ("h2", "http/1.1") and optional client
// certificates, and gRPC beside HTTP on one port.
//
//   ListenerOptions o;
//   o.address = ":9004";                 // "host:port", ":port" = all
//   o.label = "init_kong_downstream: ";
//   std::string err = Serve(o);          // blocks; answers why it stopped
//
//   auto s = Server::Start(o, &err);     // non-blocking form
//   s->Port();  s->Stop();
//
// Every request goes to `handler` when set, else to `router` (default: the
// shared route table). A body over `body_limit` is answered 413 without
// reaching the handler, unless the request takes partial bodies (every
// request of a `handler` with `partial_bodies`, or a route added with
// `partial_body`, router.h): it then reaches the handler with the first
// `body_limit` bytes and Request::body_partial set, the rest read and
// dropped. Both cases are counted in `body_cap_counters` and logged at
// error level, summed once a second. The bodies being read take their share of one
// budget for every listener (request_budget.h): a body declared longer
// than the free room waits a short while without being read, then is
// answered 503, as is a body of undeclared length that outgrows the room;
// one connection's bodies and one peer's have ceilings below the whole
// budget. A listener serves at most `max_connections` at once, of which one
// peer holds at most its share. A connection that sends no complete header in
// `header_timeout`, no complete body in `body_timeout` or nothing at all in
// `idle_timeout` between requests is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http/exchange.h"
#include "core/http/request_budget.h"
#include "core/http/router.h"

namespace grpc {
class Server;
}

namespace dorrik::http {

struct TlsOptions {
  std::string cert_file;  // PEM server certificate (chain)
  std::string key_file;   // PEM private key
  // Client certificates: when `require_client_cert` is on, every client
  // must present a certificate that verifies against `ca_file` (and only
  // against it). An empty or unreadable `ca_file` then admits no client.
  bool require_client_cert = false;
  std::string ca_file;
};

// Where a listener counts the bodies over its cap (fields of its
// statistics record); null: not counted.
struct BodyCapCounters {
  std::atomic<uint64_t>* partial = nullptr;  // cut to the cap and handled
  std::atomic<uint64_t>* refused = nullptr;  // answered 413
};

struct ListenerOptions {
  std::string address = ":0";  // "host:port", "[v6]:port" or ":port"
  std::string label;           // prefix of this listener's log lines

  Handler handler;           // when set, takes every request
  Router* router = nullptr;  // otherwise this table (null: SharedRouteTable())

  // Called once for every accepted connection, before anything is read
  // from it (on the accepting thread; keep it short). For connection
  // counters.
  std::function<void()> on_accept;

  bool http1 = true;  // serve HTTP/1.1 (and HTTP/1.0)
  bool h2c = false;   // serve HTTP/2 with prior knowledge on cleartext
  // TLS for every connection when set; ALPN then offers "h2" and
  // "http/1.1" whatever `h2c` says.
  std::optional<TlsOptions> tls;

  // HTTP/2 connections whose first request has "content-type:
  // application/grpc..." are handed to this server, which must be built and
  // started without listening ports of its own. Needs h2c for the other
  // cleartext HTTP/2 connections; with neither h2c nor http1 the port is
  // the server's alone and every HTTP/2 connection goes to it once its
  // preface is in. Under TLS the listener terminates TLS and relays the
  // plain bytes of a gRPC connection to the server over a socket pair. A
  // connection handed over keeps its place in the connection cap and its
  // peer's share until the server closes it (noticed within a quarter of a
  // second); the server's own limits (grpc_server.h) then bound its time.
  grpc::Server* grpc = nullptr;

  size_t body_limit = 32u << 20;
  bool partial_bodies = false;  // with `handler`: see above
  BodyCapCounters body_cap_counters;
  RequestBudget* request_budget = nullptr;  // null: SharedRequestBudget()
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // The connections served at once; further ones wait in the backlog.
  // 0: the process's default (SetListenerConnectionLimits).
  size_t max_connections = 0;
  // The share of them that the connections of one peer (one address) may
  // hold; a new connection past it is closed at once. 0: the process's
  // default share, which is a quarter of the cap unless set.
  size_t max_peer_connections = 0;
};

// The defaults of listeners whose options leave the limits at 0: the cap
// of each listener (10,000 until set) and one peer's share of it (0: a
// quarter of the cap). Called before the listeners start.
void SetListenerConnectionLimits(size_t per_listener, size_t per_peer);

// The descriptors the connections of every listener may take together:
// the open files limit less what the rest of the process needs. The
// listeners running share it equally, so that no listener's connections
// can take the descriptors another listener (or an upload) needs: each
// serves at most min(its cap, budget / listeners) at once, and one peer
// its share of that. 0: no budget (the default). Called at start, after
// the open files limit is raised.
void SetListenerDescriptorBudget(size_t descriptors);
// The budget for an open files limit: all but a tenth of it (at least
// 1,024 descriptors, at most half of it) kept for everything else.
size_t ListenerDescriptorBudgetFor(size_t open_files_limit);

class Server {
 public:
  // Binds and starts accepting. On failure answers null and sets `error`.
  static std::unique_ptr<Server> Start(ListenerOptions options, std::string* error);
  ~Server();  // stops

  uint16_t Port() const;  // the bound port (useful with ":0")
  // Stops accepting and closes every connection of this listener.
  void Stop();
  // Blocks until the listener stops; answers the error that stopped it
  // (empty after Stop()).
  std::string Wait();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Start() and Wait() in one call: serves until the listener fails and
// answers the error text (bind failure, certificate failure, ...).
std::string Serve(ListenerOptions options);

// Splits "host:port"; host may be empty (all interfaces) or bracketed v6.
bool ParseListenAddress(std::string_view address, std::string* host, uint16_t* port,
                        std::string* error);

}  // namespace dorrik::http
