// Session ids and auth tokens are never kept as they arrive: every one is
// turned into a hashed key before the session is looked up or the key is
// written onto the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorrik {

// The hashed key of `id`: its last `max_key_bytes` bytes (the whole id when
// it is not longer; cut at a byte, whatever the encoding) through the
// session-key hash in force ("session-key-hash-type").
std::string sessionKeyHash(std::string_view id, uint32_t max_key_bytes);
// The same with "max-session-key-bytes" of the global configuration in force.
std::string sessionKeyHash(std::string_view id);

}  // namespace dorrik
