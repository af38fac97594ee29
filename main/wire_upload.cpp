#include <chrono>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "main/wiring.h"
#include "pipeline/decision/final_decision.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/upload/api_config.h"
#include "pipeline/upload/common_fields.h"
#include "pipeline/upload/connector.h"
#include "record/normalize/normalize.h"
#include "record/xmlmap/xmlmap.h"

namespace dorrik {

void WireUpload(StartupSeams& seams) {
  Seams().NormalizeHttpInfo = [](NormalizedMsgInfo& rec) { NormalizeHttpInfo(rec); };
  seams.SetAttrPrefix = [] { SetAttrPrefix("-"); };
  Seams().PreEnqueuePopulateCommonData = [](NormalizedMsgInfo& rec) { PreEnqueuePopulateCommonData(rec); };
  Seams().apiGetAPIConfig = [](const std::string& api, const std::string& app) { return apiGetAPIConfig(api, app); };

  ConnectorHooks hooks;
  hooks.phase2 = [](RunContextType ctx, const NormalizedMsgInfo& rec) {
    bool cloud = ctx == RunContextType::RunContextSaas;
    const ModuleList& list = cloud ? Modules().p2s : Modules().p2l;
    ModuleVotes votes;
    // The connector phase only reads the record: the other connector may be
    // encoding it at the same time.
    RunPhaseModuleDataHandlers(cloud ? "p2s" : "p2l", list, const_cast<NormalizedMsgInfo&>(rec), nullptr, votes);
    LTracef(&rec, "invokePhase2DataHandlers: module_return_map: %+v", FormatVotes(votes));
    return DecideFinalAction(nullptr, &votes);
  };
  SetConnectorHooks(std::move(hooks));

  commands::RegisterCommand("dp-last-saas-log", [](const http::Request&, http::Response& rs) {
    std::string last = LastSaasEncodedMsg();
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    w.Member("app", LastSaasEncodedApp());
    w.Key("lastSaasLog");
    if (last.empty()) w.Null(); else w.Raw(last);
    w.EndObject();
    commands::ReplyJson(rs, 200, std::move(out));
  });
  commands::RegisterCommand("dp-last-log", [](const http::Request&, http::Response& rs) {
    std::string last = LastLogEncodedMsg();
    commands::ReplyJson(rs, 200, last.empty() ? "null" : std::move(last));
  });

  seams.StartSaasConnectors = StartSaasConnectors;
  seams.StartLoggingConnectors = StartLoggingConnectors;
  auto previous = seams.beforeExit;
  seams.beforeExit = [previous] {
    if (previous) previous();
    DrainConnectorsForExit(std::chrono::seconds(5));
  };
}

}  // namespace dorrik
