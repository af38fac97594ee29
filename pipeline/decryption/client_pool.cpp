/*
 * Hands out HTTP clients under a cap and takes them back when their lease ends. Acquire prefers an
 * idle client, else makes a new one if the cap allows, else waits for a Release. One mutex guards
 * the idle list and the count, while surplus clients are closed outside it so that closing does
 * not hold up other callers.
 */
#include "pipeline/decryption/client_pool.h"

#include <algorithm>

namespace dorrik {

HttpClientPool::HttpClientPool(ClientPoolOptions options) : options_(std::move(options)) {}

void HttpClientPool::TakeExpired(Clock::time_point now, std::vector<std::unique_ptr<http::HttpClient>>& out) {
  // Release appends under the lock with a steady clock, so idle_ is ordered by age and the scan
  // can stop at the first client still fresh.
  size_t n = 0;
  while (n < idle_.size() && now - idle_[n].since >= options_.idle_timeout) ++n;
  for (size_t i = 0; i < n; ++i) out.push_back(std::move(idle_[i].client));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::optional<HttpClientPool::Lease> HttpClientPool::Acquire(Clock::time_point deadline) {
  std::vector<std::unique_ptr<http::HttpClient>> expired;  // closed after the lock is released
  std::unique_ptr<http::HttpClient> client;
  {
    std::unique_lock g(mu_);
    for (;;) {
      TakeExpired(Clock::now(), expired);
      if (!idle_.empty()) {
        client = std::move(idle_.back().client);
        idle_.pop_back();
        break;
      }
      // A configured limit of 0 counts as 1; otherwise no client could ever be made.
      if (in_use_ < std::max<size_t>(options_.max_in_use, 1)) break;  // a new one, made unlocked
      if (free_.wait_until(g, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        return std::nullopt;
      }
    }
    // Counted while still locked, so that concurrent callers cannot exceed the cap while the
    // client is being made.
    ++in_use_;
  }
  if (!client) client = std::make_unique<http::HttpClient>(options_.client);
  return Lease(this, std::move(client));
}

void HttpClientPool::Release(std::unique_ptr<http::HttpClient> client) {
  std::vector<std::unique_ptr<http::HttpClient>> closed;
  {
    std::lock_guard g(mu_);
    // The slot is freed even if the client is closed below, since a waiter can make a new one.
    --in_use_;
    const auto now = Clock::now();
    TakeExpired(now, closed);
    if (options_.keep_alive && idle_.size() < options_.max_idle) idle_.push_back({std::move(client), now});
    else closed.push_back(std::move(client));
  }
  free_.notify_one();
}

size_t HttpClientPool::InUse() const {
  std::lock_guard g(mu_);
  return in_use_;
}

size_t HttpClientPool::Idle() const {
  std::lock_guard g(mu_);
  return idle_.size();
}

}  // namespace dorrik
