// The record fill shared by the log parsers whose every message is one
// whole transaction (the UDP syslog formats and the WAF events read from
// SQS/S3): a merged record with fixed defaults, and the value rules those
// parsers agree on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

// A fresh merged record: request and response both valid, the default
// application, version "1.0", the message time and StartTime now, the given
// sensor type, capability "nohb" (a log sensor without heartbeats), source
// MERGED_LOG, TCP, empty header maps and the personal-data slots.
NormalizedMsgPtr NewLogRecord(std::string sensor_type);

// Stores `value` as the only value of header `name` (a later write
// replaces the list).
void SetHeader(StringListMap& headers, std::string_view name, std::string_view value);
bool HasHeader(const StringListMap& headers, std::string_view name);

// Unsigned decimal of at most 32 (64) bits; anything else gives 0.
uint32_t ParsePort(std::string_view text);
uint64_t ParseCount(std::string_view text);

std::string ToUpper(std::string_view text);

// Empty, or the word "none" that several devices write for "no value".
inline bool EmptyOrNone(std::string_view v) { return v.empty() || v == "none"; }

// The client address goes to both Src_info.RemoteAddress and SourceIP.
void SetClientAddress(NormalizedMsgInfo& rec, std::string_view address);
// "127.0.0.1" for each of RemoteAddress, SourceIP and DestIP left empty.
void DefaultAddresses(NormalizedMsgInfo& rec);

// The destination as a host: "DestIP:DestPort", or DestIP alone when the
// port is 0.
std::string DestinationHost(const NormalizedMsgInfo& rec);

// Logs without bodies: "0" under TruncatedReqbody and TruncatedRespbody and
// both body-partial suggestions set.
void MarkBodiesPartial(NormalizedMsgInfo& rec);

// Splits the target at its first "?" into Url, RawUri and Query, and sets
// Uri to the normalized path. Answers false, with only Url, RawUri and
// Query set, when the target has no path before the "?".
bool SetRequestTarget(NormalizedMsgInfo& rec, std::string_view target);

// The finished record as text for the trace lines.
std::string RecordText(const NormalizedMsgInfo& rec);

}  // namespace dorrik::syslog
