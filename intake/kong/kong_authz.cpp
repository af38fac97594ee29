#include "intake/kong/kong_authz.h"

#include <vector>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/kong/kong_log.h"
#include "intake/kong/kong_normalize.h"
#include "record/trace_dump.h"

namespace dorrik {

bool IsKongLog(const http::Request& rq) {
  auto s = rq.QueryValue("sensor");
  if (!s) return false;
  for (std::string_view t : {"apim", "kong", "datapower", "lambda_extn", "lambda_wrapper"})
    if (*s == t) return true;
  return false;
}

NormalizedMsgPtr normalize_src_kong_authz(const http::Request& rq, std::string_view sensor_type, std::string* error) {
  std::string decoded, err;
  std::string_view body;
  if (!ViewKongLogBody(rq, decoded, body, &err)) {
    LError(nullptr, "Error decoding authz log:", err);
    Inc(TrafficStats.KongLogMessagesErrorEOF);
    *error = err;
    return nullptr;
  }
  // A single record only: a list fails both attempts.
  std::vector<kong_log> logs;
  if (!ParseKongLogsAt(KongParseSite::InlineAuthz, body, logs, error) || logs.empty()) {
    if (error->empty()) *error = "unmarshall failure";
    return nullptr;
  }
  const kong_log& log = logs.front();
  if (!log.Valid()) {
    LError(nullptr, "Invalid kong authz req, while reading body");
    *error = "Invalid kong authz";
    return nullptr;
  }
  if (log::Enabled(log::Level::Trace))
    LTracef(nullptr, "Kong authz:%s", "{Request:{Method:" + log.Request.Method + " Uri:" + MaskUrl(log.Request.Uri) + "}}");
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  rec->Src_info.RemoteAddress = rq.peer_address;
  normalize_src_kong_session_stats(log, *rec);
  normalize_src_kong_downstream_ip(log, *rec);
  normalize_src_kong_request_info(log, *rec, sensor_type);
  rec->ValidHTTPResp = false;
  if (log::CurrentLevel() == log::Level::Trace) LTrace(rec, "Kong req handler Final json: " + TraceDumpJSON(*rec));
  return rec;
}

}  // namespace dorrik
