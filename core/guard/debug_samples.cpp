/*
 * Keeps one Base64 text per key in a process-wide map behind a reader-writer lock. Adding checks
 * under the shared lock first, so repeated keys neither encode nor block readers. Fetching copies
 * the map, and clearing swaps it out.
 */
#include "core/guard/debug_samples.h"

#include <openssl/evp.h>

#include <mutex>
#include <shared_mutex>

namespace dorrik::guard {
namespace {

struct Samples {
  std::shared_mutex mu;
  std::map<std::string, std::string> map;
};

Samples& TheSamples() {
  static Samples s;
  return s;
}

std::string Base64(std::string_view in) {
  // Five bytes need 4 * (7 / 3) = 8 characters, padding included.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  if (in.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

void AddDebugSample(std::string_view key, std::string_view payload) {
  auto& s = TheSamples();
  {
    std::shared_lock lock(s.mu);
    if (s.map.find(std::string(key)) != s.map.end()) return;
  }
  std::string encoded = Base64(payload);  // outside the lock
  std::unique_lock lock(s.mu);
  // Another thread may have stored the key between the two locks; try_emplace then keeps the
  // earlier sample.
  s.map.try_emplace(std::string(key), std::move(encoded));
}

std::map<std::string, std::string> GetDebugSamples() {
  auto& s = TheSamples();
  std::shared_lock lock(s.mu);
  return s.map;
}

void ClearDebugSamples() {
  // Declared outside the locked block so that the old strings are freed after the lock is
  // released.
  std::map<std::string, std::string> old;
  auto& s = TheSamples();
  {
    std::unique_lock lock(s.mu);
    old.swap(s.map);
  }
}

}  // namespace dorrik::guard
