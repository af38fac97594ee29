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

// The request record of a Kong-format check, or null with the error text.
NormalizedMsgPtr normalize_src_kong_authz(const http::Request& rq, std::string_view sensor_type, std::string* error);

}  // namespace dorrik
