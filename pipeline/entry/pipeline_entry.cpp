#include "pipeline/entry/pipeline_entry.h"

#include <re2/re2.h>

#include "core/bypass/bypass.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/holdqueue/hold_queue.h"
#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "pipeline/decision/final_decision.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/sensors/sensor_registry.h"
#include "pipeline/upload/common_fields.h"
#include "record/normalize/normalize.h"

namespace dorrik {

bool _shouldInvokeModules(const NormalizedMsgInfo& rec) {
  if (rec.HTTPResp.ResponseCode != 401) return true;
  const std::string message = GetUnauthorizedMessage();
  return rec.HTTPResp.Body.find(message) == std::string::npos;
}

bool trigger_controller_framework_msg_req(NormalizedMsgPtr rec, bool /*flag*/) {
  if (!rec) return true;
  LTrace(rec, "MAIN trigger_controller_framework_msg_req: msgid: ", rec->Id);
  NormalizeHttpInfo(*rec);

  ModuleAction final_action = ModuleAction::Ignore;
  bool allow = true;
  if (_shouldInvokeModules(*rec)) {
    ModuleVotes votes = invokePhase1ADataHandlerModules(*rec);
    LTracef(rec, "module_return_map: %+v", FormatVotes(votes));
    final_action = DecideFinalAction(rec.get(), &votes);
    const ModuleAction simulation = GlobalConfigForThread().SimulationModeAction;
    if (simulation != ModuleAction::NoSimulationModeAction && simulation != final_action)
      rec->TervolanAction.SimulationModeOverride = true;
    allow = ActionAllows(final_action);
    LTrace(rec, "MAIN: final: ", final_action, " allow:", allow);
    if (allow) rec->TervolanAction.FinalActionLog = true;
  } else {
    LTrace(rec, "Our response message coming back .. let skip all procesing");
  }

  if (bypass::CheckBypassPoint(bypass::kSaasQueingBypass)) {
    Inc(SaasStats.SaasQueingBypass);
    return allow;
  }

  const PSrcInfo_PSourceType inbound = rec->Src_info.Source;
  // When the merge handles the record, `rec` becomes what goes on: null
  // when it was held for its other half or dropped, the merged record, or
  // the record itself.
  checkAndHoldIfResponseAwaited(rec, final_action);
  if (const auto& override_code = Seams().ApplyPostMergeOverrideResponseCodeIfNeeded)
    override_code(rec.get(), inbound);

  if (rec && !rec->AlertDebounceCollection.empty()) {
    Inc(MetaDataStats.AlertDebouncedBeforePII);
    LTrace(rec, "AlertDebounceEnqueue called before PII processing");
    holdqueue::AlertDebounceEnqueue(std::move(rec));
    return allow;
  }
  prepare_stage2_processing(std::move(rec));
  return allow;
}

namespace {

// The last Content-Type this thread matched against an application's
// "valid-get-contents-regex", and the answer: a log source sends the same
// type record after record. The pattern is kept alive here, so its address
// names it for as long as the answer is kept.
struct ContentTypeMatch {
  std::shared_ptr<const re2::RE2> pattern;
  std::string value;
  bool matched = false;
};

bool ValidContentType(const std::shared_ptr<const re2::RE2>& pattern, const std::string& value) {
  thread_local ContentTypeMatch last;
  if (last.pattern != pattern || last.value != value) {
    last.matched = re2::RE2::PartialMatch(value, *pattern);
    last.pattern = pattern;
    last.value = value;
  }
  return last.matched;
}

}  // namespace

bool checkIfRestAPIResponse(const NormalizedMsgInfo& rec) {
  // One look-up of the application's options for both of them; the
  // pointer is good until this thread's next look-up.
  const PerAppGlobalConfigurablesType* options = PerAppConfigForThread(rec.IdentifiedApp);
  auto option = [options](std::string_view name) -> const PerAppOptionValue* {
    if (!options) return nullptr;
    auto it = options->Config.find(name);
    return it == options->Config.end() ? nullptr : &it->second;
  };
  const PerAppOptionValue* check = option("perform-api-check");
  const bool* perform = check ? std::get_if<bool>(check) : nullptr;
  if (!perform || !*perform) {
    LTrace(&rec, "checkIfRestAPIResponse: Skipping API log as perform-api-check is false");
    return true;
  }
  if (rec.APIID != 0) {
    LTrace(&rec, "checkIfRestAPIResponse: Skipping API log as APIID is not 0");
    return true;
  }
  if (rec.Src_info.Source != PSrcInfo_PSourceType::MERGED_LOG) {
    LTrace(&rec, "checkIfRestAPIResponse: Skipping non-merged log");
    return true;
  }
  const uint64_t code = rec.HTTPResp.ResponseCode;
  if (code == 101) return true;
  if (code == 301 || code == 303 || code == 304 || code == 305 || code == 308) {
    LTrace(&rec, "checkIfRestAPIResponse: Skipping redirect due to non-API response code: ", code);
    return false;
  }
  const PerAppOptionValue* regex = option("valid-get-contents-regex");
  const auto* pattern = regex ? std::get_if<std::shared_ptr<const re2::RE2>>(regex) : nullptr;
  auto it = rec.HTTPResp.CannonicalHeaders.find("Content-Type");
  if (pattern && *pattern && it != rec.HTTPResp.CannonicalHeaders.end() && !it->second.empty()) {
    const std::string& value = it->second.front();
    if (!ValidContentType(*pattern, value)) {
      LTrace(&rec, "checkIfRestAPIResponse: Content-Type doesnt matches valid-get-contents-regex: ", value);
      return false;
    }
  }
  return true;
}

void prepare_stage2_processing(NormalizedMsgPtr rec) {
  if (ControllerMode == ControllerModeType::DebugMirrored) {
    LError(rec, "Not enqueuing to Saas in debug mode");
    return;
  }
  if (!rec) return;
  if (rec->IdentifiedApp.empty()) {
    LTrace(rec, "prepare_stage2_processing: dropping traffic, no app identified and drop-unidentified-traffic=yes");
    return;
  }
  if (!checkIfRestAPIResponse(*rec)) {
    LTrace(rec, "prepare_stage2_processing: Skipping non-API log from enqueuing");
    return;
  }
  invokePhase1BDataHandlerModules(*rec);
  RecordSensorFromLog(*rec);
  PreEnqueuePopulateCommonData(*rec);
  // Weighed once, for both queues' byte bounds.
  const uint64_t bytes = ApproxHeldBytes(*rec);
  // From here on the record is shared by the connectors and only read.
  SharedNormalizedMsg shared(std::move(rec));
  if (t_queue* q = SaasConnectorQueue()) q->enqueueNormalizedMsg(shared, bytes);
  if (Env.LoggingEndPointEnabled) {
    if (t_queue* q = LogConnectorQueue()) q->enqueueNormalizedMsg(shared, bytes);
  }
}

}  // namespace dorrik
