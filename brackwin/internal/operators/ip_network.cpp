/*
 * Parses addresses, networks and lists of them, and tests whether a network contains an address.
 * All addresses share one 16-byte form with a family flag, and IPv4-mapped IPv6 text is reduced to
 * IPv4, so both spellings compare equal. ParseIpList completes bare addresses with a full prefix
 * and passes each entry to ParseIpNetwork, which stores the base already masked. Contains depends
 * on that masking.
 */
#include "brackwin/internal/operators/ip_network.h"

#include <arpa/inet.h>

#include <cstring>

#include "brackwin/internal/operators/text_util.h"
#include "brackwin/internal/strings/quote.h"

namespace brackwin::operators {

bool ParseIpAddress(std::string_view text, IpAddress* out) {
  // inet_pton needs a terminated string; the cap leaves room for the NUL in buf.
  if (text.empty() || text.size() > 64) return false;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  IpAddress a;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, a.bytes.data()) != 1) return false;
    a.v4 = true;
    *out = a;
    return true;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  *out = a;
  return true;
}

namespace {

// Clears the bits after the prefix. With prefix 12, byte 0 is kept, byte 1 has 4 bits left and is
// masked with 0xf0, and later bytes become 0.
void Mask(std::array<uint8_t, 16>* bytes, int prefix) {
  for (int i = 0; i < 16; ++i) {
    int bits = prefix - i * 8;
    if (bits >= 8) continue;
    (*bytes)[i] &= bits <= 0 ? 0 : uint8_t(0xff << (8 - bits));
  }
}

}  // namespace

bool IpNetwork::Contains(const IpAddress& a) const {
  if (a.v4 != base.v4) return false;
  std::array<uint8_t, 16> m = a.bytes;
  Mask(&m, prefix);
  return m == base.bytes;
}

bool ParseIpNetwork(std::string_view text, IpNetwork* out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash), bits = text.substr(slash + 1);
  IpAddress a;
  if (!ParseIpAddress(addr, &a)) return false;
  // Three digits at most keep the number at 999 or below, so the sum cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + (c - '0');
  }
  // The range follows the written form, because a mapped address already has v4 set but may carry
  // a prefix up to 128.
  const bool written_v6 = addr.find(':') != std::string_view::npos;
  if (prefix > (written_v6 ? 128 : 32)) return false;
  if (written_v6 && a.v4) {
    // An IPv4-mapped network written in IPv6 form covers IPv4 addresses.
    prefix = prefix >= 96 ? prefix - 96 : 0;
  }
  Mask(&a.bytes, prefix);
  out->base = a;
  out->prefix = prefix;
  return true;
}

// Appends to out, so several calls can build one list. On failure the entries parsed before the
// bad one stay in it.
bool ParseIpList(std::string_view list, std::vector<IpNetwork>* out, std::string* error) {
  for (;;) {
    size_t comma = list.find(',');
    std::string_view entry = TrimSpace(list.substr(0, comma));
    if (!entry.empty()) {
      std::string text(entry);
      if (text.find('/') == std::string::npos) {
        // The colon is tested first because a mapped address may contain dots as well. Text with
        // neither gets no prefix and is then rejected for lack of a slash.
        if (text.find(':') != std::string::npos) {
          text += "/128";
        } else if (text.find('.') != std::string::npos) {
          text += "/32";
        }
      }
      IpNetwork net;
      if (!ParseIpNetwork(text, &net)) {
        *error = "invalid IP address or network " + strings::Quote(entry);
        return false;
      }
      out->push_back(net);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace brackwin::operators
