// Small readers shared by the identity modules' policy updates: typed
// members of the application's raw configuration and of component files,
// component-file settings with their defaults, and the file reader.
//
// A member of another JSON type than the one asked for counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace dorrik {

struct SystemPolicyObject;

const boost::json::object* ObjectMember(const boost::json::object& o, std::string_view key);
const boost::json::array* ArrayMember(const boost::json::object& o, std::string_view key);
std::optional<std::string_view> TextMember(const boost::json::object& o, std::string_view key);

// The application's flattened key (its name, ".", `key`), or `fallback`
// after logging `missing` at error level.
std::string AppSettingOr(const SystemPolicyObject& app, std::string_view key, std::string_view fallback,
                         std::string_view missing);

// A rule id or count carried as a decimal text; text that does not parse
// gives 0.
uint64_t UnsignedOrZero(std::string_view text);

// The JSON object that a file holds; an unreadable file, invalid JSON or
// another type give an empty object. `open_failed` is logged with the path
// at error level when the file cannot be opened.
boost::json::object ReadJsonObjectFile(const std::string& path, std::string_view open_failed);

// The C++ counterpart of Go's %v for a JSON value, for log lines.
std::string ValueText(const boost::json::value& v);

}  // namespace dorrik
