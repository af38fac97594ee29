/*
 * Reads typed values out of JSON objects, application settings and files, turning absent or
 * mistyped input into null, an empty result or a fallback. Failures are logged only for a missing
 * setting or a file that cannot be opened.
 */
#include "identity/policy/policy_values.h"

#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "pipeline/allowlist/whitelist_config.h"

namespace dorrik {
namespace json = boost::json;

// The pointer refers into `o`, so it lasts only while that object stays alive and unchanged.
const json::object* ObjectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

const json::array* ArrayMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

std::optional<std::string_view> TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  // A view of the JSON string's own characters; copy it if it must outlive `o`.
  return std::string_view(v->get_string());
}

std::string AppSettingOr(const SystemPolicyObject& app, std::string_view key, std::string_view fallback,
                         std::string_view missing) {
  if (auto v = app.GetAppVal(key)) return std::string(*v);
  LError(nullptr, missing);
  return std::string(fallback);
}

// A caller cannot tell a real "0" from text that failed to parse.
uint64_t UnsignedOrZero(std::string_view text) { return settings::ParseUnsigned(text).value_or(0); }

json::object ReadJsonObjectFile(const std::string& path, std::string_view open_failed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LError(nullptr, open_failed, path);
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  // With an error code passed in, bad syntax is reported through `ec` instead of an exception.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.get_object());
}

std::string ValueText(const json::value& v) { return PolicyValueText(v); }

}  // namespace dorrik
