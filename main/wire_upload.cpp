/*
 * Fills the slots that start the two sets of connectors, registers two commands that show the last
 * encoded message of each, and sets the exit step that drains them. That step first runs whatever
 * exit step was set before it, then drains, flushes the summed log lines, and reports the records
 * left behind if the drain did not finish.
 */
#include <chrono>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/queue/queue.h"
#include "core/settings/env.h"
#include "main/wiring.h"
#include "pipeline/upload/connector.h"
#include "record/xmlmap/xmlmap.h"

namespace dorrik {

void WireUpload(StartupSeams& seams) {
  seams.SetAttrPrefix = [] { SetAttrPrefix("-"); };
  commands::RegisterCommand("dp-last-saas-log", [](const http::Request&, http::Response& rs) {
    std::string last = LastSaasEncodedMsg();
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    w.Member("app", LastSaasEncodedApp());
    w.Key("lastSaasLog");
    // No message yet gives null, so the reply stays valid JSON with the member present.
    if (last.empty()) w.Null(); else w.Raw(last);
    w.EndObject();
    commands::ReplyJson(rs, 200, std::move(out));
  });
  commands::RegisterCommand("dp-last-log", [](const http::Request&, http::Response& rs) {
    std::string last = LastLogEncodedMsg();
    commands::ReplyJson(rs, 200, last.empty() ? "null" : std::move(last));
  });

  // The settings are read by then: the connectors start after them.
  seams.StartSaasConnectors = [] { StartSaasConnectors(Env.SaasConnector); };
  seams.StartLoggingConnectors = [] { StartLoggingConnectors(Env.LogConnector); };
  auto previous = seams.beforeExit;
  seams.beforeExit = [previous] {
    if (previous) previous();
    bool drained = DrainConnectorsForExit(std::chrono::seconds(5), Env.LoggingEndPointEnabled);
    // These two run before the early return, so they happen whether or not the drain finished.
    ReportQueueCulls(true);
    log::FlushSummedLogLines(true);
    if (drained) return;
    // The exit goes on (its time is bounded), but what it leaves behind is
    // lost and must be said.
    t_queue* s = SaasConnectorQueue();
    t_queue* l = LogConnectorQueue();
    // A queue that does not exist counts as 0, and so does the log queue while the logging end
    // point is off.
    LError(nullptr, "MAIN: exiting with records unsent: ", s ? s->MsgCount() : 0, " on SAAS_CONNECTOR_QUEUE, ",
           l && Env.LoggingEndPointEnabled ? l->MsgCount() : 0, " on LOG_CONNECTOR_QUEUE, ", ConnectorRecordsHeld(),
           " held by ", ConnectorTasksBusy(), " connector tasks still sending");
  };
}

}  // namespace dorrik
