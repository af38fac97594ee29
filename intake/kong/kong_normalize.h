// Turns a kong_log into the fields of a NormalizedMsgInfo: addresses, the
// request and response halves (headers, id, protocol, decoded bodies), the
// session timing, and the three record builders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "intake/kong/kong_log.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The record-id counter shared by the intakes: the first id is "11".
std::string NextMsgId();

void normalize_src_kong_downstream_ip(const kong_log& log, NormalizedMsgInfo& rec);
void normalize_src_kong_upstream_ip(const kong_log& log, NormalizedMsgInfo& rec);
void normalize_src_kong_session_stats(const kong_log& log, NormalizedMsgInfo& rec);
void normalize_src_kong_request_info(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type);
void normalize_src_kong_response_info(const kong_log& log, NormalizedMsgInfo& rec, std::string_view sensor_type,
                                      std::string_view sensor_cap);

// (content coding, transfer coding): "content-encoding" else
// "Content-Encoding", likewise for the transfer coding.
std::pair<std::string, std::string> GetEncodingHeadersCaseInsensitive(const StringListMap& headers);

// The first whole-number "origin; dur=" of the "server-timing" header, or 0.
int64_t parse_server_timing_header(const boost::json::object* headers);

// The F5 sensor's steps.
void HeaderPrepareF5(const boost::json::object& source, StringListMap& dest);
// De-chunks a body in chunked transfer coding; nullopt when nothing was to
// be done. On a malformed body answers the error in `error`.
std::optional<std::string> UnChunkerF5(const NormalizedMsgInfo& rec, std::string_view body,
                                       std::string_view content_coding, std::string_view transfer_coding,
                                       std::string* error);

// A response record from a log whose request was sent early.
NormalizedMsgPtr normalize_src_kong_accesslog(kong_log log, std::string_view sensor_type, std::string_view sensor_cap,
                                              std::string* error);

// A merged record from a whole-transaction log. `remote_address` is the
// posting peer ("host:port"), `sensor_cap` the post's "cap" query value.
NormalizedMsgPtr normalize_src_kong_mergedlog(std::string_view sensor_type, std::string_view remote_address,
                                              std::string_view sensor_cap, const kong_log& log, std::string* error);
// The same from a log the caller gives up: its body texts move into the
// record instead of being copied.
NormalizedMsgPtr normalize_src_kong_mergedlog(std::string_view sensor_type, std::string_view remote_address,
                                              std::string_view sensor_cap, kong_log&& log, std::string* error);

}  // namespace dorrik
