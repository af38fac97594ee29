// Records from Envoy's HTTP traffic: the ext_authz check (a request record)
// and the response log posted beside it (a response record), with the
// de-chunking and decompression their bodies need, and the body that the
// access-log service carries base64-encoded in a response header.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.h"
#include "core/time/millis.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The check request as a request record. Consumes the "X-Qz-" framing
// headers; never fails.
NormalizedMsgPtr normalize_src_envoy_req(const http::Request& rq);

// A response log ("X-Qz-Sensor" already removed) as a response record.
NormalizedMsgPtr normalize_src_envoy_http_access_log(const http::Request& rq);

// Method, Url, RawUri and Uri from the request target. With `query_is_txn`
// the query is the transaction's (`Query`); otherwise it is the intake's
// own and gives `SensorType` ("sensor") and `SensorCap` ("cap").
void normalize_init_endpoint_info(NormalizedMsgInfo& rec, const http::Request& rq, bool query_is_txn);

// The first "X-Forwarded-For" element becomes the client address.
void normalize_source_ip_from_header(NormalizedMsgInfo& rec);

// Reads, de-chunks and decodes the body onto the record's side (request
// for a request record, response for a response record).
void normalize_envoy_body(NormalizedMsgInfo& rec, const http::Request& rq);

// Undoes chunked transfer coding. Bounded by `limit` output bytes.
std::optional<std::string> dechunkBody(const NormalizedMsgInfo* rec, std::string_view body, size_t limit,
                                       std::string* error);

// True when one comma-separated element of the values (parameters after
// ';' ignored) equals `token`, in any case.
bool headerContainsToken(const ValueList& values, std::string_view token);

// Response-body decoding for access-log records (lower-case header names).
void performRespBodyDecoding(NormalizedMsgInfo& rec);

// The response body from the "tervolan-body" header, bounded by the
// declared response size already in `HTTPResp.BodyLength`.
void envoyAccessLogTervolanBodyCheck(NormalizedMsgInfo& rec);

// The record as JSON at trace level ("Auth req handler final json:").
void normalize_msg_dump(const NormalizedMsgInfo& rec);

// The request's headers under canonical names, first-seen order of values;
// the message's own "Host" and "Transfer-Encoding" left out.
StringListMap CanonicalHeaderMap(const http::Request& rq);

// A decimal header the proxies write (start times, lengths): an optional
// "-" and digits, 0 for anything else ("+1" included).
int64_t HeaderDecimal(std::string_view text);

}  // namespace dorrik
