// The intake adapters' HTTPS listener over the shared route table.
//
// Waits, with a pause and an error line per attempt, until the certificate
// and the key exist; then serves HTTPS (HTTP/1.1 and HTTP/2 by ALPN) until
// serving fails. Callers loop: it answers true whenever it stops.
//
//   while (ServeTLSForEver(":9004", "/certs/server.crt", "/certs/server.key",
//                          "init_kong_downstream: ", PluginTLSClientAuthEnabled)) {}
//
// With `client_auth` every client must present a certificate issued by
// "ca-cert.crt" in the certificate's directory.
#pragma once

#include <chrono>
#include <string>

#include "core/http/server.h"

namespace dorrik::http {

// The body cap and its counters are those of `bodies` (the options the
// port's plain listener would get); the rest of it is not read.
bool ServeTLSForEver(const std::string& address, const std::string& cert_file,
                     const std::string& key_file, const std::string& label,
                     bool client_auth, const ListenerOptions& bodies = {});

// The pause between two certificate checks and after a failed start.
// Tests shorten it.
void SetTlsRetryPauseForTest(std::chrono::milliseconds pause);
// Tests: makes every running ServeTLSForEver stop serving (and return).
void StopTlsServingForTest();

}  // namespace dorrik::http
