/*
 * Reads a JSON number, whichever of three representations the parser chose, as an unsigned 64-bit
 * value clamped at both ends.
 */
#include "personaldata/metadata/json_numbers.h"

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

namespace dorrik::metadata {

std::optional<uint64_t> IntegerPartMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (const uint64_t* u = v->if_uint64()) return *u;
  if (const int64_t* i = v->if_int64()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const double* d = v->if_double()) {
    if (!(*d > 0)) return 0;  // negative, zero or NaN
    // The bound is 2 to the 64th; casting a double that large to uint64_t would be undefined.
    if (*d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::trunc(*d));
  }
  return std::nullopt;
}

}  // namespace dorrik::metadata
