// The generic and Kong HTTP log intake: "/mergedlog", "/konglog" and
// "/kong" on GENERIC_LOG_HTTP_SERVICE_PORT (9004). The handler answers
// "OK" at once, before anything is parsed, and hands the body to a
// log-processor worker, which builds the records and runs the pipeline.
#pragma once

#include <atomic>

#include <optional>
#include <string>
#include <string_view>

#include "core/http/exchange.h"
#include "intake/kong/kong_log.h"
#include "intake/workers/log_worker_pool.h"

namespace dorrik {

struct KongDownstreamOptions {
  std::optional<std::string> port;  // GENERIC_LOG_HTTP_SERVICE_PORT; 9004 when unset
  bool tls = false;                 // plug-in TLS
  bool tls_client_auth = false;     // plug-in TLS with client certificates
};

// Registers the routes and serves for ever (the start-up runs it as a task).
void init_kong_downstream(const KongDownstreamOptions& options);
// Registers the three routes on the shared route table (once).
void RegisterKongRoutes();

void mergedlog_data(const http::ExchangePtr& ex);

// The early answer of the log routes: 200 with `text` and its
// "Content-Length", sent to the client at once; the handler goes on with
// the post afterwards. Headers set on the response before are sent along.
void HTTPEarlyResponseToLog(http::Exchange& ex, std::string_view text);

// The body of a post, decompressed when "Content-Encoding" is "gzip";
// answers false with the bytes read so far on a failure, and sets
// `too_large` (when given) when the failure is a body that decodes past
// LogPostBodyLimit(). Takes the request's body: `rq.body` is left empty.
bool GetKongLogBody(http::Request& rq, std::string& body, std::string* error, bool* too_large = nullptr);

// The answer to a post whose body decodes past its limit: 413, as for a
// post sent larger than the limit, logged (summed once a second) and
// counted in `counter` (the listener's count of bodies too large).
void RefuseDecodedTooLarge(http::Exchange& ex, std::string_view label, std::atomic<uint64_t>& counter);
// The same as a view: of `rq.body`, or of `decoded`, which then holds the
// decompressed bytes. No copy of a plain body. On a failure `decoded` holds
// what was decoded before it; `too_large`, when given, tells a body that
// decodes past LogPostBodyLimit() (its first bytes up to the limit kept).
bool ViewKongLogBody(const http::Request& rq, std::string& decoded, std::string_view& body, std::string* error,
                     bool* too_large = nullptr);
std::string GetSensorQueueHash(const http::Request& rq);

// The bound of a log post's body: a posted log holds both bodies, escaped
// or in base64, so room for both bounded bodies twice over.
size_t LogPostBodyLimit();

// One response log whose request was sent early: builds the response
// record (the task's sensor type, capabilities and queue hash) and runs it
// through the pipeline.
void kong_responsedata_handler(kong_log log, const logProcessTask& task, int worker, int mechanism);

// A worker's processing of one queued log.
void processLogData(logProcessTask& task, int worker, int mechanism);

}  // namespace dorrik
