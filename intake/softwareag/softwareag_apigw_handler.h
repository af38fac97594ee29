// The Software AG API gateway's routes on the shared route table:
// "/agapigwauth", an in-line check per request answered allow or deny after
// the pipeline, and "/agapigwlog", the transaction logs posted afterwards
// ("?type=responselog" completes an earlier check, "?type=mergedlog"
// carries both halves), answered "OK" before the entry is read.
//
// A log entry is one JSON object (`ag_apigw_log`); its body payloads are
// base64 text of gzip data unless the post's "X-Payload-Compressed" says
// otherwise. A check and its response log pair by "X-Request-Id" and
// "correlationID".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/http/exchange.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// One log entry as the gateway posts it. Keys match in any case; a value
// of another JSON type than the one named makes the entry unreadable; null
// leaves a field empty.
struct ag_apigw_log {
  std::string NativeHTTPMethod;  // "nativeHttpMethod"
  std::string HTTPMethod;        // "httpMethod", not used
  std::string ResponseCode;      // "responseCode", decimal text
  std::map<std::string, std::string> QueryParams;  // "queryParameters"
  std::string AppIP;             // "applicationIp"
  std::string CorrelationID;     // "correlationID"
  std::string APIUri;            // "operationName", must not be empty
  std::string NativeURL;         // "nativeURL": backend path, query and host
  // "requestHeaders" / "responseHeaders": each value a string (one value)
  // or a list of strings. A "Host" request header must be a string.
  StringListMap ReqHeaders;
  StringListMap RespHeaders;
  std::string ReqPayload;        // "reqPayload"
  std::string RespPayload;       // "resPayload"
  uint64_t CreationDate = 0;     // "creationDate", ms since the epoch
  uint64_t TotalTime = 0;        // "totalTime", ms
};

// Reads one entry; false with the decoding error.
bool ParseAGAPIGWLog(std::string_view body, ag_apigw_log& log, std::string* error);

// Registers both routes for any method (once per process). A start-up
// task that returns at once.
void init_ag_apigw_downstream();

void ag_apigw_access_log_handler(const http::ExchangePtr& ex);
void ag_apigw_authz_log_handler(const http::ExchangePtr& ex);

// The source type that the first "type" query value names, exactly:
// RESPONSE_LOG for "responselog", MERGED_LOG for "mergedlog", REQUEST_LOG
// for "requestlog" (refused later); SOURCE_TYPE_NONE otherwise.
PSrcInfo_PSourceType GetAGAPIGWMsgType(const http::Request& rq);

// Whether a log post's payloads are encoded: without "X-Payload-Compressed"
// they are, with it only when its first value is exactly "true".
bool AGAPIGWPayloadsEncoded(const http::Request& rq);

// A record of the source type from one entry, or null with the error.
NormalizedMsgPtr normalize_src_ag_apigw_log(PSrcInfo_PSourceType type, bool encoded, const ag_apigw_log& log,
                                            std::string* error);
void process_ag_apigw_mergedlog(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded);
void process_ag_apigw_responselog(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded);
void normalize_src_ag_apigw_request_info(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded);
void normalize_src_ag_apigw_response_info(const ag_apigw_log& log, NormalizedMsgInfo& rec, bool encoded);
void normalize_src_ag_apigw_session_stats(const ag_apigw_log& log, NormalizedMsgInfo& rec);

// The body bytes of a payload: as they are when not encoded, else base64
// decoded and then gunzipped, the result bounded by `limit` bytes. False
// with the error text (base64 and gzip-header failures are counted).
bool decompressAGAPIGWLogBody(std::string_view payload, bool encoded, size_t limit, std::string& out,
                              std::string* error);

// The "queryParameters" as a URL query: keys sorted, "key=value" pairs
// joined by "&", both query-escaped (a blank as "+").
std::string EncodeAGAPIGWQuery(const std::map<std::string, std::string>& params);

// The request record of one "/agapigwauth" call, or null with the error.
NormalizedMsgPtr normalize_src_ag_apigw_req(const http::Request& rq, std::string* error);

}  // namespace dorrik
