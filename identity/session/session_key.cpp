/*
 * Turns ids into hashed keys by hashing only their tail: with a limit of 4, "abcdef" and "xxcdef"
 * both hash as "cdef".
 */
#include "identity/session/session_key.h"

#include "core/config/global_config.h"
#include "core/config/key_hash.h"

namespace dorrik {

std::string sessionKeyHash(std::string_view id, uint32_t max_key_bytes) {
  if (id.size() > max_key_bytes) id.remove_prefix(id.size() - max_key_bytes);
  return sessionKeyHashFunc()(id);
}

std::string sessionKeyHash(std::string_view id) {
  return sessionKeyHash(id, GlobalConfigForThread().MaxSessionKeyLength);
}

}  // namespace dorrik
