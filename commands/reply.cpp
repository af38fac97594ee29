/*
 * Builds the JSON replies of the commands and reads their arguments out of JSON bodies. The
 * message and string forms encode their text and end in ReplyJson, which sets the shared content
 * type. The readers parse with an error code, so a malformed body becomes an empty argument or an
 * error text instead of an exception.
 */
#include "commands/reply.h"

#include <boost/json.hpp>

#include "core/json/writer.h"
#include "core/log/log.h"

namespace dorrik::commands {

namespace json = boost::json;

void ReplyJson(http::Response& rs, int status, std::string body) {
  rs.Set(status, std::move(body), "application/json; charset=utf-8");
}

void ReplyMessage(http::Response& rs, int status, std::string_view text) {
  std::string out = "{\"message\":";
  // Adds the quotes and escapes, so callers pass plain text.
  AppendJsonString(out, text);
  out.push_back('}');
  ReplyJson(rs, status, std::move(out));
}

void ReplyString(http::Response& rs, int status, std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  ReplyJson(rs, status, std::move(out));
}

std::string restAPIGetArg(const http::Request& rq, std::string_view key) {
  json::error_code ec;
  json::value v = json::parse(rq.body, ec);
  if (ec || !v.is_object()) return {};
  const auto* member = v.as_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->as_string());
}

std::pair<bool, std::string> CheckEnabledDisabled(const http::Request& rq, std::string_view display_name) {
  json::error_code ec;
  json::value v = json::parse(rq.body, ec);
  std::string err;
  if (ec) {
    err = ec.message();
  } else if (!v.is_object() && !v.is_null()) {
    err = "body is not a JSON object";
  } else if (v.is_object()) {
    // Every member is checked, not just "enable": {"enable":"true","count":1} is an error and
    // reads as off.
    for (const auto& m : v.as_object()) {
      if (!m.value().is_string()) {
        err = "value of \"" + std::string(m.key()) + "\" is not a string";
        break;
      }
    }
  }
  if (!err.empty()) {
    LError(nullptr, display_name, ": failed to parse request body, err: ", err);
    return {false, err};
  }
  // A "null" body is an empty object.
  const json::value* enable = v.is_object() ? v.as_object().if_contains("enable") : nullptr;
  if (enable == nullptr) return {false, "No tag found"};
  // as_string cannot throw here, since the loop above has rejected non-string members. The
  // comparison is exact, so "TRUE" is off.
  return {enable->as_string() == "true", ""};
}

void RunEnableSwitch(const http::Request& rq, http::Response& rs, std::string_view display_name,
                     const std::function<void(bool)>& apply) {
  auto [on, err] = CheckEnabledDisabled(rq, display_name);
  // Runs before the reply and on errors too, where on is false: a bad body switches the feature
  // off and is still answered with 200.
  apply(on);
  if (!err.empty()) {
    ReplyMessage(rs, 200, "Req body error! - Disabled");
  } else {
    ReplyMessage(rs, 200, on ? "Enabled" : "Diabled");
  }
}

}  // namespace dorrik::commands
