// The common normalization every record passes through at the pipeline
// entry, before any module sees it: canonical header maps, host
// attribution, the sensor's logging mode, the application, body limits, the
// client address, then (the late fill) body kinds and query parameters.
//
// Nothing here rejects a record: anomalies become counters or
// session-metadata notes.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/types/module_action.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// Parts of the system the normalization calls but cannot include (higher
// layers, or subsystems wired later). Filled once at start-up; an empty
// hook does nothing.
struct NormalizeHooks {
  // The rules filter: (application, action); an empty name: no rule matched.
  std::function<std::pair<std::string, ModuleAction>(const NormalizedMsgInfo&)> RulesFilterDetectAppAndAction;
  // Payload decryption on: the late fill runs inside the decryption module.
  std::function<bool()> DecryptionEnabled;
};
void SetNormalizeHooks(NormalizeHooks hooks);
// The hooks in force, so that one wiring step can add its own and keep the
// others'.
NormalizeHooks GetNormalizeHooks();

void NormalizeHttpInfo(NormalizedMsgInfo& rec);

void RecordResponseTimeStamp(NormalizedMsgInfo& rec);
void PopulateReqCanonicalHeaders(NormalizedMsgInfo& rec);
void PopulateRespCanonicalHeaders(NormalizedMsgInfo& rec);
void RecordHostFromXFH(NormalizedMsgInfo& rec);
void CheckSensorLoggingMode(NormalizedMsgInfo& rec);
void IdentifyAppAndAction(NormalizedMsgInfo& rec);

void PopulateMandatoryInfoEarly(NormalizedMsgInfo& rec);
void PopulateMandatoryInfoLate(NormalizedMsgInfo& rec);
void PopulateMandatoryInfo(NormalizedMsgInfo& rec);
void checkContentLen(NormalizedMsgInfo& rec);
void TruncateLargePayloads(NormalizedMsgInfo& rec);
std::string getXFFAddress(const NormalizedMsgInfo& rec);

// The decoded query: pairs split at '&', key and value at the first '='.
StringListMap ParseQueryParams(std::string_view query);

// Go's time text of a message time: "2006-01-02 15:04:05.123 +0000 UTC"
// followed by " m=+1.000000000" when a monotonic reading is known.
std::string MessageTimeText(const msgHeader& h);

}  // namespace dorrik
