// A process-wide pool of HTTP clients for one service, shared by every
// task that calls it.
//
// Each client (core/http/client.h) is one libcurl handle that keeps its
// connection open between calls, so a client handed out is a connection in
// use. At most `max_in_use` are out at once; a caller beyond that waits, up
// to its own deadline. A returned client is kept idle for reuse (at most
// `max_idle`, each for at most `idle_timeout`) unless keep-alive is off;
// the most recently used is handed out first, so a steady load uses as few
// connections as it needs.
//
//   HttpClientPool pool(options);
//   if (auto lease = pool.Acquire(deadline)) {
//     http::ClientResponse rs = lease->client().Do(rq);
//   }  // back to the pool
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/http/client.h"

namespace dorrik {

struct ClientPoolOptions {
  size_t max_in_use = 100;
  size_t max_idle = 50;
  std::chrono::seconds idle_timeout{90};
  bool keep_alive = true;  // off: every client is closed after its call
  http::ClientOptions client;
};

class HttpClientPool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HttpClientPool(ClientPoolOptions options);
  HttpClientPool(const HttpClientPool&) = delete;
  HttpClientPool& operator=(const HttpClientPool&) = delete;

  // One client, returned to the pool when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), client_(std::move(other.client_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (client_) pool_->Release(std::move(client_));
    }
    http::HttpClient& client() { return *client_; }

   private:
    friend class HttpClientPool;
    Lease(HttpClientPool* pool, std::unique_ptr<http::HttpClient> client) : pool_(pool), client_(std::move(client)) {}
    HttpClientPool* pool_;
    std::unique_ptr<http::HttpClient> client_;
  };

  // A client, or nothing when none came free before `deadline`.
  std::optional<Lease> Acquire(Clock::time_point deadline);

  // Clients out and kept idle now.
  size_t InUse() const;
  size_t Idle() const;

 private:
  struct IdleClient {
    std::unique_ptr<http::HttpClient> client;
    Clock::time_point since;
  };
  void Release(std::unique_ptr<http::HttpClient> client);
  // Moves the idle clients past their idle time into `out` (closed by the
  // caller, unlocked). Needs mu_.
  void TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<http::HttpClient>>& out);

  const ClientPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable free_;
  std::vector<IdleClient> idle_;  // oldest first
  size_t in_use_ = 0;
};

}  // namespace dorrik
