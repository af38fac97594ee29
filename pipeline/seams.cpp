#include "pipeline/seams.h"

namespace dorrik {
namespace {

// The per-API item for an application without per-API configuration:
// complete records, every module but the service modules' opt-outs.
constexpr uint64_t kDefaultApiModuleRunList = 0x1ffbee;

PipelineSeams MakeDefaults() {
  PipelineSeams s;
  s.NormalizeHttpInfo = [](NormalizedMsgInfo&) {};
  s.getAPIPathParams = [](const NormalizedMsgInfo&, const std::string&) {
    return std::pair<std::string, std::map<std::string, std::string>>{};
  };
  s.apiGetAPIConfig = [](const std::string&, const std::string&) {
    APIConfigItemType item;
    item.SendCompleteMsg = true;
    item.ModuleRunList = kDefaultApiModuleRunList;
    return item;
  };
  s.checkAndHoldIfResponseAwaited = [](NormalizedMsgPtr&, ModuleAction) { return false; };
  s.ReqMergeTransactionTimingOut = [](TransactionContext&) {};
  s.ApplyPostMergeOverrideResponseCodeIfNeeded = [](NormalizedMsgInfo*, PSrcInfo_PSourceType) {};
  s.RecordSensorFromLog = [](const NormalizedMsgInfo&) {};
  s.PreEnqueuePopulateCommonData = [](NormalizedMsgInfo&) {};
  return s;
}

}  // namespace

PipelineSeams& Seams() {
  static PipelineSeams seams = MakeDefaults();
  return seams;
}

void ResetSeamsForTest() { Seams() = MakeDefaults(); }

}  // namespace dorrik
