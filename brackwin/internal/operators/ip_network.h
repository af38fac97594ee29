// IP addresses and networks for the ipMatch family.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brackwin::operators {

struct IpAddress {
  bool v4 = false;                 // IPv4, or an IPv4-mapped IPv6 address
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};

// Parses a bare IPv4 or IPv6 address text (no port, no brackets).
bool ParseIpAddress(std::string_view text, IpAddress* out);

struct IpNetwork {
  IpAddress base;  // masked to the prefix
  int prefix = 0;

  bool Contains(const IpAddress& a) const;
};

// Parses "address/prefix". False when either part does not parse or the
// prefix is out of range for the address family.
bool ParseIpNetwork(std::string_view text, IpNetwork* out);

// Parses an ipMatch argument: comma-separated addresses and networks, a
// bare address standing for its single-host network. Empty entries are
// skipped; an entry that does not parse fails with an error naming it.
bool ParseIpList(std::string_view list, std::vector<IpNetwork>* out, std::string* error);

}  // namespace brackwin::operators
