// A set of IPv4 and IPv6 prefixes (CIDR notation) with a containment test:
// one binary trie per address family, walked bit by bit. An IPv4 prefix
// never contains an IPv6 address (an IPv4-mapped one included) and the
// other way round.
//
// Filled by one task, then read by many at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik::rulesfilter {

// A parsed address: 4 or 16 bytes in network order.
struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

// Parses an IPv4 (dotted quad) or IPv6 address; nothing for any other text
// (zones, brackets and ports included).
std::optional<IPAddress> ParseIPAddress(std::string_view text);

class IPPrefixTree {
 public:
  // Inserts a prefix such as "10.0.0.0/8" or "2001:db8::/32" (host bits are
  // ignored). Answers the empty text, or why the text is not a prefix.
  std::string Insert(std::string_view cidr);
  bool Contains(const IPAddress& addr) const;
  // False for a text that is not an address.
  bool Contains(std::string_view address) const;
  size_t size() const { return count_; }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    bool terminal = false;
  };
  // Index 0 of each vector is the root; a vector is empty until its family
  // gets a prefix.
  std::vector<Node>& Trie(bool v6) { return v6 ? v6_ : v4_; }
  const std::vector<Node>& Trie(bool v6) const { return v6 ? v6_ : v4_; }

  std::vector<Node> v4_, v6_;
  size_t count_ = 0;
};

}  // namespace dorrik::rulesfilter
