// The Envoy ext_authz intake on EXT_AUTHZ_HTTP_SERVICE_PORT (9002).
//
// Every check becomes a request record that runs through the pipeline
// before the answer: 200 "OK" lets the client request through, 401 with
// the configured deny text refuses it. A post marked "X-Qz-Sensor" is the
// response log of an earlier check and becomes its response record.
//
// The listener speaks cleartext HTTP/2 with prior knowledge, or HTTP/1 on
// the shared route table when DISABLE_HTTP2_LISTENERS is "true" (any
// case), or TLS when plug-in TLS is on. Its handler is also the shared
// table's catch-all "/".
#pragma once

#include <optional>
#include <string>

#include "core/http/exchange.h"
#include "intake/envoy/inline_reply.h"

namespace dorrik {

struct EnvoyDownstreamOptions {
  std::optional<std::string> port;  // EXT_AUTHZ_HTTP_SERVICE_PORT; 9002 when unset
  bool http2_disabled = false;      // DISABLE_HTTP2_LISTENERS
  bool tls = false;                 // plug-in TLS
  bool tls_client_auth = false;     // plug-in TLS with client certificates
};

// Registers "/" and serves for ever (the start-up runs it as a task).
void init_envoy_downstream(const EnvoyDownstreamOptions& options);
// Registers the catch-all "/" on the shared route table (once).
void RegisterEnvoyRoutes();

void downstream_data(const http::ExchangePtr& ex);

// Counts one accepted HTTP/2 connection (EnvoyDownStreamConnections).
void CountDownstreamConnection();

// The in-line verdict's writers (WriteAllow, WriteDeny and the others) are
// in intake/envoy/inline_reply.h; included here for the intakes that
// reach them through this header.

}  // namespace dorrik
