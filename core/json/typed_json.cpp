/*
 * Turns text into a Boost.JSON document, looks members up without regard to ASCII case and reads
 * single values into typed outputs. Failure is reported as false, and only parsing adds a message.
 * A read that returns false has not touched its output.
 */
#include "core/json/typed_json.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace dorrik {

bool ParseTypedJson(std::string_view text, boost::json::value& doc, std::string& error) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = kTypedJsonMaxDepth;
  // Parsed into the document's own storage, so that the assignment below
  // moves the nodes instead of copying them.
  doc = boost::json::parse(text, ec, doc.storage(), opt);
  // The parser returns null on an error, so doc's former value is gone here.
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

const boost::json::value* FindMemberAnyCase(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  // No early exit: a later duplicate must replace an earlier match.
  for (const auto& m : o)
    if (settings::EqualsIgnoreCase(m.key(), name)) found = &m.value();
  return found;
}

bool ReadJsonText(const boost::json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool ReadJsonInt64(const boost::json::value& v, int64_t& out) {
  if (v.is_null()) return true;
  if (!v.is_int64()) return false;  // a uint64 beyond int64, or a fraction
  out = v.get_int64();
  return true;
}

bool ReadJsonUint64(const boost::json::value& v, uint64_t& out) {
  if (v.is_null()) return true;
  // The parser picks uint64 only above the int64 maximum, so 5 takes the next branch.
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
  } else {
    return false;
  }
  return true;
}

}  // namespace dorrik
