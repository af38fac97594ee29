/*
 * Decides which merged records and timed-out response halves get their status code replaced, and
 * logs the outcome; the replacing itself is done by the OverrideResponseCode hook of the metadata
 * services. Both entry points filter by source, then look for the "other_status_code" mark, then
 * run the hook with a Session policy. The hook's result is not returned, so a change is found by
 * comparing the code before and after. The filters must come before the hook, since it works on
 * the record in place.
 */
#include "identity/session/response_code_override.h"

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "identity/metadata_services.h"
#include "identity/session/session_config.h"

namespace dorrik {
namespace {

// A key with an empty list counts as absent.
bool HasList(const StringListMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && !it->second.empty();
}

// The override already replaced this record's code.
bool responseOverrideAlreadyApplied(const NormalizedMsgInfo& rec) {
  // The mark may sit on either half of a record, so both are checked.
  return HasList(rec.HTTPResp.SessionMetaData, "other_status_code") ||
         HasList(rec.HTTPReq.SessionMetaData, "other_status_code");
}

void Override(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg) {
  // With no hook set the record is left as it is, which callers see as an unchanged code.
  if (const auto& f = GetMetaDataServices().OverrideResponseCode) f(rec, cfg);
}

}  // namespace

std::string_view SourceTypeName(PSrcInfo_PSourceType s) {
  switch (s) {
    case PSrcInfo_PSourceType::REQUEST_LOG: return "REQUEST_LOG";
    case PSrcInfo_PSourceType::RESPONSE_LOG: return "RESPONSE_LOG";
    case PSrcInfo_PSourceType::MERGED_LOG: return "MERGED_LOG";
    default: return "SOURCE_TYPE_NONE";
  }
}

void ApplyOverrideResponseCodeIfConfigured(NormalizedMsgInfo* rec) {
  if (!rec) return;
  if (rec->IdentifiedApp.empty()) {
    LTrace(rec, "ApplyOverrideResponseCodeIfConfigured: skip empty IdentifiedApp id=", rec->Id);
    return;
  }
  const auto cfg = SessionPolicyOf(rec->IdentifiedApp);
  if (!cfg) {
    LTrace(rec, "ApplyOverrideResponseCodeIfConfigured: no session policy app=", rec->IdentifiedApp, " id=", rec->Id);
    return;
  }
  Override(*rec, *cfg);
}

void ApplyPostMergeOverrideResponseCodeIfNeeded(NormalizedMsgInfo* rec, PSrcInfo_PSourceType inbound) {
  if (!rec || rec->Src_info.Source != PSrcInfo_PSourceType::MERGED_LOG) return;
  // The record was already merged when it came in, so this merge did not build it.
  if (inbound == PSrcInfo_PSourceType::MERGED_LOG) {
    LTrace(rec, "response_code post-merge: skip sensor pre-merged id=", rec->Id);
    return;
  }
  if (responseOverrideAlreadyApplied(*rec)) {
    LTrace(rec, "response_code post-merge: skip already applied id=", rec->Id, " inbound=", SourceTypeName(inbound));
    return;
  }
  const uint64_t before = rec->HTTPResp.ResponseCode;
  ApplyOverrideResponseCodeIfConfigured(rec);
  const uint64_t after = rec->HTTPResp.ResponseCode;
  // A hook that sets the same code also ends here: 200 to 200 reads as no change.
  if (after == before) {
    LTrace(rec, "response_code post-merge: no status change id=", rec->Id, " status=", before,
           " inbound=", SourceTypeName(inbound));
  } else {
    LInfo(rec, "response_code post-merge: status ", before, " -> ", after, " id=", rec->Id,
          " inbound=", SourceTypeName(inbound), " app=", rec->IdentifiedApp, " API=", rec->APIString);
  }
}

void ApplyMergeTimeoutOrphanResponseCodeOverride(NormalizedMsgInfo* rec, std::string_view reason) {
  if (!rec) return;
  const PSrcInfo_PSourceType source = rec->Src_info.Source;
  // Logged before the filters below, so each release leaves a line whatever its source.
  LInfo(rec, "request_response_merge: merge timeout orphan reason=", reason, " msgid=", rec->Id,
        " source=", SourceTypeName(source), " identifiedApp=", rec->IdentifiedApp, " apiString=", rec->APIString,
        " httpResp=", rec->HTTPResp.ResponseCode, " validHTTPResp=", rec->ValidHTTPResp,
        " respBodyLen=", rec->HTTPResp.BodyLength);
  if (source == PSrcInfo_PSourceType::REQUEST_LOG) return;
  if (source != PSrcInfo_PSourceType::RESPONSE_LOG) {
    LInfo(rec, "request_response_merge: merge timeout unexpected source=", SourceTypeName(source),
          " reason=", reason, " id=", rec->Id);
    return;
  }
  // The length field decides, not the body text; it is signed, so zero and negative both mean no
  // body.
  if (!rec->ValidHTTPResp || rec->HTTPResp.BodyLength <= 0) return;
  if (responseOverrideAlreadyApplied(*rec)) {
    LTrace(rec, "response_code merge-timeout: skip already applied reason=", reason, " id=", rec->Id);
    return;
  }
  const uint64_t before = rec->HTTPResp.ResponseCode;
  // ApplyOverrideResponseCodeIfConfigured gives up on an empty name, so the default application's
  // policy has to be fetched here.
  if (!rec->IdentifiedApp.empty()) {
    ApplyOverrideResponseCodeIfConfigured(rec);
  } else {
    LInfo(rec, "response_code merge-timeout: empty IdentifiedApp, trying default app policy reason=", reason,
          " id=", rec->Id);
    // The application stays unnamed: only the code is the default
    // application's to decide.
    const auto cfg = SessionPolicyOf(GetGlobalConfig()->DefaultAppName);
    if (cfg)
      Override(*rec, *cfg);
    else
      LInfo(rec, "response_code merge-timeout: no session policy for default app reason=", reason, " id=", rec->Id);
  }
  const uint64_t after = rec->HTTPResp.ResponseCode;
  // An unchanged code is logged only within 200 to 299: 200 staying 200 gets a line, 404 staying
  // 404 ends silently.
  if (after != before) {
    LInfo(rec, "response_code merge-timeout: status ", before, " -> ", after, " reason=", reason, " id=", rec->Id,
          " app=", rec->IdentifiedApp, " API=", rec->APIString);
  } else if (after >= 200 && after <= 299) {
    LInfo(rec, "response_code merge-timeout: upstream still 2xx after override attempt reason=", reason,
          " id=", rec->Id, " app=", rec->IdentifiedApp, " API=", rec->APIString,
          " bodyLen=", rec->HTTPResp.BodyLength);
  }
}

}  // namespace dorrik
