// In-line checks of Kong-format sensors: the gateway posts the request as a
// Kong-format log to the auth route and waits for the verdict. The query
// key "sensor" tells such a post apart from an NGINX auth subrequest.
#pragma once

#include <string>
#include <string_view>

#include "core/http/message.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// True when the first "sensor" query value is "apim", "kong", "datapower",
// "lambda_extn" or "lambda_wrapper" (exactly).
bool IsKongLog(const http::Request& rq);

// A JSON text cut short, closed so that it reads: the longest prefix that
// ends after a whole value (or an opening bracket), or inside a string
// value, which is then closed where it was cut (never inside an escape or a
// character); the objects and lists still open are closed. A member or an
// element cut before its value was whole is left out. Empty when no value
// began. A whole document comes back as it was, without what follows it.
std::string CloseCutJson(std::string_view text);

// The request record of a Kong-format check, or null with the error text.
NormalizedMsgPtr normalize_src_kong_authz(const http::Request& rq, std::string_view sensor_type, std::string* error);

}  // namespace dorrik
