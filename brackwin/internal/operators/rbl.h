// rbl: the value is listed in a DNS block list.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {

// Name lookups for rbl. Each call may take long; `cancelled` turns true when
// nobody waits for the answer any more, and a lookup should give up soon
// after.
class RblResolver {
 public:
  struct Answer {
    bool ok = false;                  // false: the lookup failed
    std::vector<std::string> records;  // addresses or TXT texts
  };
  virtual ~RblResolver() = default;
  virtual Answer LookupHost(const std::string& name, const std::atomic<bool>& cancelled) = 0;
  virtual Answer LookupTXT(const std::string& name, const std::atomic<bool>& cancelled) = 0;
};

// Asks DNS: A and AAAA records for the address lookup, TXT records for the
// reason. Uses the system's resolver configuration, or only `nameserver`
// (an IPv4 address and port) when one is given.
std::shared_ptr<RblResolver> NewDnsRblResolver(const std::string& nameserver_ip = {},
                                               uint16_t nameserver_port = 53);

// The resolver rbl operators use unless one is given.
std::shared_ptr<RblResolver> SystemRblResolver();

inline constexpr std::chrono::milliseconds kRblTimeout{500};

// As the registry's "rbl", with the resolver and the wait limit given.
OperatorResult NewRblWithResolver(const OperatorOptions& o, std::shared_ptr<RblResolver> resolver,
                                  std::chrono::milliseconds timeout = kRblTimeout);

// The name to query for `value` in `zone`: an IPv4 address with its octets
// reversed ("1.2.3.4" -> "4.3.2.1.zone"), an IPv6 address as reversed
// nibbles, anything else as it is.
std::string RblQueryName(std::string_view value, std::string_view zone);

}  // namespace brackwin::operators
