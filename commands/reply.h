// Replies and argument readers shared by every command.
//
// Every reply is JSON with the content type "application/json;
// charset=utf-8": a message object {"message": text}, a bare JSON string,
// a JSON boolean, or the JSON of a record. Arguments are members of a JSON
// object body, read as texts; a missing or unusable argument counts as not
// given and the command applies its default.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/http/message.h"

namespace dorrik::commands {

// Sets status and an already-encoded JSON body.
void ReplyJson(http::Response& rs, int status, std::string json);
// {"message": text}
void ReplyMessage(http::Response& rs, int status, std::string_view text);
// A bare JSON string.
void ReplyString(http::Response& rs, int status, std::string_view text);

// The string member `key` of the body's JSON object; empty when the body is
// empty, not a JSON object, lacks the key or holds another type under it.
std::string restAPIGetArg(const http::Request& rq, std::string_view key);

// The "enable" switch of an enable/disable command: the body must be a JSON
// object whose members are all strings. On only for "enable" exactly
// "true". A body that does not parse (a boolean or number member included)
// logs `display_name` with the error and answers off with that error; no
// "enable" member answers off with "No tag found".
std::pair<bool, std::string> CheckEnabledDisabled(const http::Request& rq, std::string_view display_name);

// The whole of an enable/disable command: reads the switch, hands it to
// `apply` (off on any body error) and replies {"message": "Enabled"},
// "Diabled" or "Req body error! - Disabled".
void RunEnableSwitch(const http::Request& rq, http::Response& rs, std::string_view display_name,
                     const std::function<void(bool)>& apply);

}  // namespace dorrik::commands
