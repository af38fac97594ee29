// Whole numbers from the policy's and the API configuration file's JSON.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorrik::metadata {

// The integer part of the number under `key`; nothing when the member is
// absent or not a number. A negative number (or NaN) gives 0 and a number
// beyond the unsigned 64-bit range its largest value, so that no input
// wraps around.
std::optional<uint64_t> IntegerPartMember(const boost::json::object& o, std::string_view key);

}  // namespace dorrik::metadata
