// NormalizedMsgInfo: the one record the whole data path works on.
//
// A record is one HTTP transaction, or one half of it (a request or a
// response that a source logged on its own). An intake adapter creates it
// with NewNormalizedMsgInfo, fills what its source carries, and hands it by
// std::unique_ptr to the pipeline entry; it is never pooled or reused. At
// the hand-off to the connector queues it becomes a shared, read-only
// record.
//
// Every stage notes facts on a record through NormalizeUpdateMetaData only.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/types/module_action.h"
#include "record/enums.h"
#include "record/findings.h"
#include "record/metadata_types.h"
#include "record/string_list_map.h"

namespace dorrik {

// Header, note and query maps (StringListMap) are name to values in
// arrival order, names sorted. They were std::map; StringListMap keeps that
// interface and its rules for what stays valid, and carves its entries from
// a few blocks per map instead of one node each (record/string_list_map.h).

// Checks that a body parses as the kind it was detected as.
using FuncValidateContentType = bool (*)(std::string_view body);

struct ModuleSuggestionsType {
  bool RequestBodyPartial = false;
  bool RespBodyPartial = false;
  bool MissingReqContentType = false;
  bool MissingRespContentType = false;
  bool ValidSessionConfig = false;
  bool ValidAuthSessionConfig = false;
};

// Timing of the transaction as the source reports it; each value is absent
// until a source supplies it. Durations are measured from StartTime.
struct sessionStats {
  using Duration = std::chrono::nanoseconds;
  std::optional<std::chrono::system_clock::time_point> StartTime;
  std::optional<Duration> TimeToLastRxByte;
  std::optional<Duration> TimeToFirstUpstreamTxByte;
  std::optional<Duration> TimeToLastUpstreamTxByte;
  std::optional<Duration> TimeToFirstUpstreamRxByte;
  std::optional<Duration> TimeToLastUpstreamRxByte;
  std::optional<Duration> TimeToFirstDownstreamTxByte;
  std::optional<Duration> TimeToLastDownstreamTxByte;
};

struct msgHeader {
  std::string Version;  // "1.0"
  std::chrono::system_clock::time_point MessageTime;  // when the adapter made the record
  // The monotonic clock at the same moment, when the time came from the
  // running clock (shown as Go's "m=" reading in time texts).
  std::optional<std::chrono::steady_clock::time_point> MessageMonotonic;
};

struct srcInfo {
  PSrcInfo_PSourceType Source = PSrcInfo_PSourceType::SOURCE_TYPE_NONE;
  std::string RemoteAddress;  // the delivering peer's address
};

struct l3l4Headers {
  std::string SourceIP;
  std::string DestIP;
  PL3L4Headers_PL4Protocol L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_Unknown;
  uint32_t SourcePort = 0;
  uint32_t DestPort = 0;
};

// Header names and their values joined, in name order and each name once,
// as the upload's preparation leaves them (a list, since it is written in
// that order once and only read after).
using HeaderTextList = std::vector<std::pair<std::string, std::string>>;

// Request headers prepared for the upload record.
struct EncodeReqHeadersType {
  std::string ReqHeaderUserAgent;
  int64_t ReqHeaderContentLength = 0;
  std::string ReqHeaderContentType;
  std::string ReqHeaderContentEncoding;
  std::string ReqHeaderCookie;
  std::string ReqHeaderXUserId;
  std::string ReqHeaderAuthentication;
  std::string ReqHeaderAuthorization;
  std::string ReqHeaderXRequestId;
  std::string ReqHeaderXFF;
  std::string ReqHeaderXFP;
  std::string ReqHeaderHost;
  HeaderTextList ReqHeaderExtra;
};

// Response headers prepared for the upload record.
struct EncodeRespHeadersType {
  int64_t RespHeaderContentLength = 0;
  std::string RespHeaderContentType;
  std::string RespHeaderContentEncoding;
  HeaderTextList RespHeaderExtra;
};

struct httpReq {
  ContentIdentifierType ContentType = ContentIdentifierType::ContentUnknown;
  std::string Method;
  std::string Url;     // the request target as received, query included
  std::string Uri;     // normalized path, later with "::" suffixes
  std::string RawUri;  // the path part of Url
  std::string Query;   // after the first '?'
  std::string Proto;
  std::string Scheme;
  int64_t BodyLength = 0;
  FuncValidateContentType ValidateContent = nullptr;
  std::optional<std::string> TransformedBody;  // JSON rendering of a form, multipart or XML body
  uint64_t ContentLength = 0;
  std::string Body;
  std::vector<std::string> TransferEncoding;
  StringListMap SessionMetaData;
  StringListMap Headers;            // names as the source gave them
  StringListMap CannonicalHeaders;  // canonical names; read by every later stage
  std::optional<std::vector<std::string>> ErrFlags;
  SensorLoggingModeType LogType = SensorLoggingModeType::Default;
  EncodeReqHeadersType EncodeReqHeaders;
};

struct httpResp {
  ContentIdentifierType ContentType = ContentIdentifierType::ContentUnknown;
  int64_t BodyLength = 0;
  FuncValidateContentType ValidateContent = nullptr;
  std::optional<std::string> TransformedBody;
  uint64_t ResponseCode = 0;
  std::string ResponseCodeDetails;
  uint64_t ContentLength = 0;
  std::string Body;
  StringListMap SessionMetaData;  // used when the record has no request half
  StringListMap Headers;
  StringListMap CannonicalHeaders;
  std::optional<std::vector<std::string>> ErrFlags;
  SensorLoggingModeType LogType = SensorLoggingModeType::Default;
  EncodeRespHeadersType EncodeRespHeaders;
};

// The record's own final decision.
struct KelbrinAction {
  bool FinalActionLog = false;
  bool ModuleActionBlock = false;
  bool SimulationModeOverride = false;
  std::vector<std::string> DropModules;
  std::string Details;
};

struct NormalizedMsgInfo {
  bool ValidHTTPReq = false;
  bool ValidHTTPResp = false;
  ModuleSuggestionsType ModuleSuggestions;
  std::string Id;
  std::string UserId;
  std::string UserRole;
  std::string APIPath;
  std::string APIString;
  std::string L7Protocol;
  sessionStats SessionStats;
  msgHeader Msg_header;
  srcInfo Src_info;
  l3l4Headers DownstreamL3L4;
  l3l4Headers UpstreamL3L4;
  httpReq HTTPReq;
  httpResp HTTPResp;
  std::vector<WAFMatchedRuleType> WAFMatchedRules;
  std::vector<AlertInfoType> AlertInfo;
  APIInfo API;
  KelbrinAction TervolanAction;
  PIIInfo PII;
  std::map<std::string, std::string> PathParams;
  StringListMap QueryParams;
  std::map<std::string, std::shared_ptr<TokenDataType>> TokenData;
  std::map<std::string, MetaDataRedactionInfoType> MetaDataRedactionList;
  std::string SessionKey;
  std::string ParentSessionKey;
  std::string AuthSessionKey;
  std::shared_ptr<SessionCacheType> SessionCache;
  std::string IdentifiedApp;
  ModuleAction AppAction = ModuleAction::None;
  uint64_t APIID = 0;
  bool SendCompleteMsg = false;
  uint64_t ModuleRunList = 0;
  std::map<uint64_t, std::vector<boost::json::value>> AlertDebounceCollection;
  MergeOrderType MergeOrder = MergeOrderType::None;
  std::string SensorType;
  std::string SensorCap;
  bool IsMCPApp = false;

  // A record's own storage is kept by the thread that lets it go, for the
  // next record made there, when that thread makes records itself (the
  // connector gives records back to their makers to be freed): at a few
  // thousand records a second, a block this large took the allocator's
  // slow path both ways every time.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

using NormalizedMsgPtr = std::unique_ptr<NormalizedMsgInfo>;
// A record handed to the connector queues: shared, never written again.
using SharedNormalizedMsg = std::shared_ptr<const NormalizedMsgInfo>;

// A fresh record as every adapter starts one: version "1.0", the message
// time from the clock, the source set, and the personal-data state made by
// normalize_pii_alloc.
NormalizedMsgPtr NewNormalizedMsgInfo(PSrcInfo_PSourceType source);

// Resets the record's personal-data state: `ValidData`, `PIIBodyAnonymize`
// and `PIITransformBody` hold one slot per half ([0] request, [1] response)
// in the record itself, all flags false and no functions set, and the
// evaluation states are cleared. NewNormalizedMsgInfo calls it; a record
// built otherwise starts in the same state.
void normalize_pii_alloc(NormalizedMsgInfo& rec);

// Notes a fact: appends `value` to `key` in the request half's metadata, or
// the response half's when the record has no request; a record with neither
// half notes nothing.
void NormalizeUpdateMetaData(NormalizedMsgInfo& rec, std::string_view key, std::string_view value);
// The same, moving a built text in instead of copying it (only a
// std::string rvalue picks this one).
template <class S>
  requires std::same_as<S, std::string>
void NormalizeUpdateMetaData(NormalizedMsgInfo& rec, std::string_view key, S&& value);
// Removes a key from the map that NormalizeUpdateMetaData writes.
void NormalizeClearMetaData(NormalizedMsgInfo& rec, std::string_view key);

// About how many bytes the record holds: its fixed part and the texts that
// grow with what a client sent (bodies, the URL's parts, header, note and
// query maps, the prepared upload headers, the firewall's audit lines).
// What the upload queues weigh a record by against their byte bound; taken
// once, when the record is queued, never exact (allocator slack and small
// fixed texts are left out).
uint64_t ApproxHeldBytes(const NormalizedMsgInfo& rec);

}  // namespace dorrik
