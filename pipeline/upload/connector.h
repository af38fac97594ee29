// The cloud and logging connectors: the tasks that drain the record queues
// and upload what they find.
//
// The cloud connector ("SAAS") drains SAAS_CONNECTOR_QUEUE with
// SAAS_CONNECTOR_LIMIT tasks and sends records in per-application batches
// to the log-upload URL, statistics to the statistics URL and, in relay
// mode, relay records and heartbeats to the remote controller. The logging
// connector ("LOG") runs only with LOGGING_URL and sends the same records,
// always complete, there. Each task owns its HTTP client and its batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/http/gzip.h"
#include "core/types/result.h"
#include "pipeline/upload/connector_config.h"
#include "pipeline/upload/delayed_reply.h"
#include "core/queue/queue.h"
#include "pipeline/upload/encode.h"

namespace dorrik {

// What one send answered: the peer's reply, or why the send failed.
using SendResult = Result<ReplyContent>;

// Hooks to higher layers, filled at start-up; empty ones do nothing.
struct ConnectorHooks {
  // Relay mode: called with the remote controller's reply headers.
  std::function<void(const http::Headers*)> update_sniffer_logging_level;
};
void SetConnectorHooks(ConnectorHooks hooks);
// The hooks as set, for a wiring step that adds to them.
ConnectorHooks GetConnectorHooks();

// Configure and start the connectors; both return at once.
void StartSaasConnectors(const SaasConnectorSettings& settings);
void StartLoggingConnectors(const LogConnectorSettings& settings);

// At exit: lets the connector tasks send what is queued, for at most
// `limit`; answers whether everything went out. The logging connector's
// queue counts only when `logging_enabled` (LOGGING_URL is set).
bool DrainConnectorsForExit(std::chrono::milliseconds limit, bool logging_enabled);
// Connector tasks holding records they have taken and not yet sent.
int ConnectorTasksBusy();
// The queue elements those tasks hold: records in open batches or being
// sent, and other elements being sent.
uint64_t ConnectorRecordsHeld();
// Cloud connector tasks in their pause now.
int SaasConnectorTasksPausing();
// Cuts the pause of one cloud connector task short, for a queued element
// that is sent on its own and gains nothing by waiting (a relay record):
// it goes out at once instead of piling up with the others of the second
// until the tasks' pauses end.
void WakeSaasConnectorTask();

// The connectors as configured (for tests and the command service).
const LogConnectorType& SaasConnector();
const LogConnectorType& LogConnector();

// The last upload record the logging connector encoded, as JSON.
std::string LastLogEncodedMsg();
std::string LastSaasEncodedApp();

// --- pieces, exposed for tests ---

// What one connector task sends with, made once when the task starts and
// reused for every send: its HTTP client (open connections), its
// compressor, and the upload record and text each record is encoded
// through.
struct ConnectorTaskIO {
  explicit ConnectorTaskIO(http::ClientOptions options) : client(std::move(options)) {}
  http::HttpClient client;
  http::GzipCompressor gzip;
  PEncodedNormalizedMsgInfo record;
  std::string record_json;
  // Back-off from a destination that answers at or after the time-out:
  // the sends that timed out in a row, and the time-out the task's sends
  // use now (0: the client's own, QueryTimeout). Each time-out doubles
  // both the next pause and the next time-out, up to a minute; a send
  // answered within QueryTimeout brings the time-out back.
  int timeouts = 0;
  std::chrono::milliseconds send_timeout{0};
};

// One send: optional gzip, the "saassendingbypass" point, any 2xx is
// accepted. A failure carries the status answered and whether it timed out.
SendResult sendHTTPThreaded(const LogConnectorType& c, ConnectorTaskIO& io, int index, const char* name,
                            const std::string& url, http::Headers headers, std::string_view body, bool compress);

// Sends one application's batch, retrying every SendFailRetrySleepSec
// while the queue is not overloaded (longer after time-outs in a row). A
// batch the destination refuses as too large (413) is split in two halves
// sent on their own; a single record refused so is dropped.
// `batch` holds the records' JSON; it is finished here and is cleared by
// the caller once sent.
void httpSendBatchedEncodedMsg(const LogConnectorType& c, t_queue& q, int index, ConnectorTaskIO& io,
                               BatchText& batch, const std::string& app, const std::atomic<bool>* stop = nullptr);

// Runs one connector task on `q`; returns only when `stop` becomes true.
void RunConnectorTask(const LogConnectorType& c, t_queue& q, int index, const std::atomic<bool>* stop);

uint64_t GetSaasMsgSequenceCounter();

}  // namespace dorrik
