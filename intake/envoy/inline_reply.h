// The answers of the in-line checks, shared by the intakes that give them
// (Envoy ext_authz, the NGINX auth route and Kong-format checks).
#pragma once

#include <string>

#include "core/http/message.h"

namespace dorrik {

// "X-Qz-Logging-Level": the sensor logging level of the application domain.
void WriteLoggingLevel(http::Response& rs);
// 200 "OK".
void WriteAllow(http::Response& rs);
// 401 with the configured deny text and a line feed; counts the refusal.
void WriteDeny(http::Response& rs);
// 401/403 style text answers: the body with a line feed, plain text,
// "X-Content-Type-Options: nosniff".
void WriteTextError(http::Response& rs, int status, const std::string& text);

}  // namespace dorrik
