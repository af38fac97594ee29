// The upload record: the wire format in which every traffic record reaches
// the cloud or the extra logging destination.
//
// `PEncodedNormalizedMsgInfo` is a flat record whose JSON keys are dotted
// paths; a `BatchedPEncodedNormalizedMsgInfo` groups the records of one
// application under one `PMsgHeader`. Both are written with the system's one
// JSON writer (core/json/writer.h): members in field order, no indentation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/normalized_msg_info.h"

namespace dorrik {

// The session notes of an upload record: names in byte order, each once, as
// the "MetaDataMap" object lists them. Names and single values are views of
// the record the upload record keeps (or of static text); a value made here
// (a joined list, a computed name) is held by its entry.
class UploadNotes {
 public:
  struct Entry {
    std::string_view name;
    std::string_view view;  // the value unless `owned` holds it
    std::string held;
    bool owned = false;
    std::string_view value() const { return owned ? std::string_view(held) : view; }
  };

  void Reserve(size_t n) { entries_.reserve(n); }
  // Removes every entry; the room stays for the next record's notes.
  void Clear() { entries_.clear(); }
  // Sets the value of `name`, adding it when absent.
  void SetView(std::string_view name, std::string_view value);
  void SetOwned(std::string_view name, std::string value);
  // The value of `name`, or "" when absent.
  std::string_view Find(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  Entry& Slot(std::string_view name);
  std::vector<Entry> entries_;
};

// The members that are the record's own values as they stand (its
// addresses, method, headers and the like) are views of the record, as the
// bodies are, or of fixed text; only values made for the upload (times,
// joined lists, JSON of maps) are held here. The record (`Keep`, or the
// caller's) outlives the upload record's JSON being written.
struct PEncodedNormalizedMsgInfo {
  PSrcInfo_PSourceType Source = PSrcInfo_PSourceType::SOURCE_TYPE_NONE;
  std::string_view RemoteAddress;
  std::string_view LogVersion;
  std::string_view Id;
  std::string StartTime;
  int64_t TimeToLastDownstreamTxByte = 0;  // microseconds
  std::string_view DownstreamL3L4SourceIP;
  std::string_view DownstreamL3L4DestIP;
  std::string DownstreamL3L4L4Protocol;
  uint32_t DownstreamL3L4SourcePort = 0;
  uint32_t DownstreamL3L4DestPort = 0;
  std::string_view UpstreamL3L4SourceIP;
  std::string_view UpstreamL3L4DestIP;
  std::string UpstreamL3L4L4Protocol;
  uint32_t UpstreamL3L4SourcePort = 0;
  uint32_t UpstreamL3L4DestPort = 0;
  std::string_view L7Protocol;
  std::string_view HTTPReqMethod;
  std::string_view HTTPReqUri;
  std::string_view HTTPReqQuery;
  int32_t HTTPReqBodyLength = 0;
  // Absent (written as null) unless the record goes complete.
  std::optional<std::string_view> HTTPReqBody;
  std::string HTTPReqPathParams;
  std::string_view ReqHeaderUserAgent;
  int64_t ReqHeaderContentLength = 0;
  std::string_view ReqHeaderContentType;
  std::string_view ReqHeaderContentEncoding;
  std::string_view ReqHeaderCookie;
  std::string_view ReqHeaderXUserId;
  std::string_view ReqHeaderAuthentication;
  std::string_view ReqHeaderAuthorization;
  std::string_view ReqHeaderXRequestId;
  std::string_view ReqHeaderXFF;
  std::string_view ReqHeaderXFP;
  std::string_view ReqHeaderHost;
  std::string ReqHeaderExtra;
  int32_t HTTPRespBodyLength = 0;
  std::optional<std::string_view> HTTPRespBody;
  uint64_t HTTPRespResponseCode = 0;
  std::string_view HTTPRespResponseCodeDetails;
  int64_t RespHeaderContentLength = 0;
  std::string_view RespHeaderContentType;
  std::string_view RespHeaderContentEncoding;
  std::string RespHeaderExtra;
  std::string Session_ID;
  std::string_view Auth_Session_ID;
  std::string_view UserID;
  std::string_view UserRole;
  std::string_view APIInfoName;
  uint64_t APIInfoId = 0;
  std::string_view APIInfoFile;
  std::string_view APIInfoDebugErrorRecord;
  bool KelbrinActionFinalActionLog = false;
  bool KelbrinActionModuleActionBlock = false;
  bool KelbrinActionSimulationModeOverride = false;
  std::vector<std::string> KelbrinActionDropModules;
  std::vector<std::string> KelbrinActionMatchedRules;
  std::string KelbrinActionDetails;
  UploadNotes MetaDataMap;
  bool MetaDataOnly = false;
  uint64_t APIID = 0;
  std::vector<std::string> ErrorFlags;
  std::string_view Proto;

  // Keeps the record whose values the views above point into.
  std::shared_ptr<const NormalizedMsgInfo> Keep;

  void AppendJson(std::string& out) const;
  // Back to a record as default-made, with the room of its strings and
  // lists kept: one record reused for one encoding after another
  // allocates only where a value outgrows what an earlier one needed.
  void Clear();
};

// One finding as written into KelbrinAction.MatchedRules; empty or zero
// members are left out.
struct PMatchedRulesType {
  std::string Rule;
  uint64_t PolicyRuleId = 0;
  std::string Action;
  std::string Details;
  std::string SubCategory;
  std::string Data;

  std::string ToJson() const;
};

struct PMsgHeader {
  std::string Version;
  std::string MessageTime;
  std::string TenantId;  // the application whose records the batch holds
  uint64_t Sequence = 0;
  std::string InternalKRNID;
  std::string PolicyVersion;

  void AppendJson(std::string& out) const;
};

struct BatchedPEncodedNormalizedMsgInfo {
  std::optional<PMsgHeader> MsgHeader;
  std::vector<std::shared_ptr<const PEncodedNormalizedMsgInfo>> Batch;

  std::string ToJson() const;
  void AppendJson(std::string& out) const;  // appends to `out`, reusing its capacity
};

// A batch written as its records come, in the bytes that are then sent: the
// text keeps room in front for the header, which is known only when the
// batch goes out, so neither the records nor the batch are copied again.
// The result is what BatchedPEncodedNormalizedMsgInfo writes for the same
// header and records.
//
//   BatchText b;
//   b.Add(json_of_record_1);                 // each record's JSON object
//   b.Add(json_of_record_2);
//   std::string_view body = b.Finish(header);  // valid until Clear
//   b.Clear();                               // for the next batch; keeps its room
class BatchText {
 public:
  BatchText();
  void Add(std::string_view record_json);
  size_t count() const { return count_; }
  // The whole batch, the header in front of the records added; a view of
  // this text, valid until the next Clear. Called once per batch, with at
  // least one record added; Add is not called after it.
  std::string_view Finish(const PMsgHeader& header);
  void Clear();
  // The JSON of record i (0 to count() - 1), as added; before or after
  // Finish.
  std::string_view Record(size_t i) const;
  size_t capacity() const { return text_.capacity(); }
  void reserve(size_t bytes) { text_.reserve(kHeaderRoom + bytes); }

 private:
  // Room for a header with names and versions of common length; a longer
  // one moves the records once.
  static constexpr size_t kHeaderRoom = 384;
  std::string text_;
  size_t count_ = 0;
  // Where each record starts, counted from the first record's start, and
  // where the first record starts in text_ (moved by a long header).
  std::vector<size_t> starts_;
  size_t records_at_ = kHeaderRoom;
  bool finished_ = false;
};

// The values of one header or metadata key as the upload writes them:
// joined by ",".
std::string JoinValues(std::span<const std::string> values);

// Local date-time text of a time stamp with microseconds and no zone
// ("2024-05-01T10:20:30.123456"); empty for none.
std::string TimeStampToDateTimeString(const std::optional<std::chrono::system_clock::time_point>& t);
// Local sending time of a batch: "2024-05-01 10:20:30.123".
std::string BatchMessageTime(std::chrono::system_clock::time_point t);

}  // namespace dorrik
