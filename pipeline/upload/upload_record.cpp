#include "pipeline/upload/upload_record.h"

#include <time.h>

#include <cstdio>

#include <algorithm>

#include "core/json/writer.h"

namespace dorrik {

UploadNotes::Entry& UploadNotes::Slot(std::string_view name) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == entries_.end() || it->name != name) {
    it = entries_.insert(it, Entry{});
    it->name = name;
  }
  return *it;
}

void UploadNotes::SetView(std::string_view name, std::string_view value) {
  Entry& e = Slot(name);
  e.view = value;
  e.held.clear();
  e.owned = false;
}

void UploadNotes::SetOwned(std::string_view name, std::string value) {
  Entry& e = Slot(name);
  e.view = {};
  e.held = std::move(value);
  e.owned = true;
}

std::string_view UploadNotes::Find(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? it->value() : std::string_view();
}
namespace {

void Bytes(JsonWriter& w, std::string_view key, const std::optional<std::string_view>& b) {
  w.Key(key);
  if (b) w.Bytes(*b); else w.Null();
}

void StringList(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key);
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

struct LocalParts {
  struct tm tm;
  long nanos;
};

LocalParts Local(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalParts p;
  localtime_r(&secs, &p.tm);
  p.nanos = frac;
  return p;
}

}  // namespace

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out.append(values[i]);
  }
  return out;
}

std::string TimeStampToDateTimeString(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return {};
  auto p = Local(*t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos / 1000);
  return buf;
}

std::string BatchMessageTime(std::chrono::system_clock::time_point t) {
  auto p = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.nanos / 1000000);
  return buf;
}

void PEncodedNormalizedMsgInfo::AppendJson(std::string& out) const {
  JsonWriter w(out);
  w.BeginObject();
  w.Member("SrcInfo.Source", static_cast<int64_t>(Source));
  w.Member("SrcInfo.RemoteAddress", RemoteAddress);
  w.Member("LogVersion", LogVersion);
  w.Member("Id", Id);
  w.Member("SessionStats.StartTime", StartTime);
  w.Member("SessionStats.TimeToLastDownstreamTxByte", TimeToLastDownstreamTxByte);
  w.Member("DownstreamL3L4.SourceIP", DownstreamL3L4SourceIP);
  w.Member("DownstreamL3L4.DestIP", DownstreamL3L4DestIP);
  w.Member("DownstreamL3L4.L4Protocol", DownstreamL3L4L4Protocol);
  w.Member("DownstreamL3L4.SourcePort", DownstreamL3L4SourcePort);
  w.Member("DownstreamL3L4.DestPort", DownstreamL3L4DestPort);
  w.Member("UpstreamL3L4.SourceIP", UpstreamL3L4SourceIP);
  w.Member("UpstreamL3L4.DestIP", UpstreamL3L4DestIP);
  w.Member("UpstreamL3L4.L4Protocol", UpstreamL3L4L4Protocol);
  w.Member("UpstreamL3L4.SourcePort", UpstreamL3L4SourcePort);
  w.Member("UpstreamL3L4.DestPort", UpstreamL3L4DestPort);
  w.Member("L7Protocol", L7Protocol);
  w.Member("HTTPReq.Method", HTTPReqMethod);
  w.Member("HTTPReq.Uri", HTTPReqUri);
  w.Member("HTTPReq.Query", HTTPReqQuery);
  w.Member("HTTPReq.BodyLength", HTTPReqBodyLength);
  Bytes(w, "HTTPReq.Body", HTTPReqBody);
  w.Member("HTTPReq.PathParams", HTTPReqPathParams);
  w.Member("Req.Header.user-agent", ReqHeaderUserAgent);
  w.Member("Req.Header.content-length", ReqHeaderContentLength);
  w.Member("Req.Header.content-type", ReqHeaderContentType);
  w.Member("Req.Header.content-encoding", ReqHeaderContentEncoding);
  w.Member("Req.Header.cookie", ReqHeaderCookie);
  w.Member("Req.Header.x-user-id", ReqHeaderXUserId);
  w.Member("Req.Header.authentication", ReqHeaderAuthentication);
  w.Member("Req.Header.authorization", ReqHeaderAuthorization);
  w.Member("Req.Header.x-Request-id", ReqHeaderXRequestId);
  w.Member("Req.Header.x-forwarded-for", ReqHeaderXFF);
  w.Member("Req.Header.x-forwarded-proto", ReqHeaderXFP);
  w.Member("Req.Header.host", ReqHeaderHost);
  w.Member("Req.Header.extra", ReqHeaderExtra);
  w.Member("HTTPResp.BodyLength", HTTPRespBodyLength);
  Bytes(w, "HTTPResp.Body", HTTPRespBody);
  w.Member("HTTPResp.ResponseCode", HTTPRespResponseCode);
  w.Member("HTTPResp.ResponseCodeDetails", HTTPRespResponseCodeDetails);
  w.Member("Resp.Header.content-length", RespHeaderContentLength);
  w.Member("Resp.Header.content-type", RespHeaderContentType);
  w.Member("Resp.Header.content-encoding", RespHeaderContentEncoding);
  w.Member("Resp.Header.extra", RespHeaderExtra);
  w.Member("session_id", Session_ID);
  w.Member("auth_session_id", Auth_Session_ID);
  w.Member("user_id", UserID);
  w.Member("user_role", UserRole);
  w.Member("APIInfo.Name", APIInfoName);
  w.Member("APIInfo.Id", APIInfoId);
  w.Member("APIInfo.File", APIInfoFile);
  w.Member("APIInfo.DebugErrorRecord", APIInfoDebugErrorRecord);
  w.Member("KelbrinAction.FinalActionLog", KelbrinActionFinalActionLog);
  w.Member("KelbrinAction.ModuleActionBlock", KelbrinActionModuleActionBlock);
  w.Member("KelbrinAction.SimulationModeOverride", KelbrinActionSimulationModeOverride);
  StringList(w, "KelbrinAction.DropModules", KelbrinActionDropModules);
  StringList(w, "KelbrinAction.MatchedRules", KelbrinActionMatchedRules);
  w.Member("KelbrinAction.Details", KelbrinActionDetails);
  w.Key("MetaDataMap");
  w.BeginObject();
  for (const auto& n : MetaDataMap) w.Member(n.name, n.value());
  w.EndObject();
  w.Member("MetaDataOnly", MetaDataOnly);
  w.Member("APIID", APIID);
  StringList(w, "error_flags", ErrorFlags);
  w.Member("Proto", Proto);
  w.EndObject();
}

std::string PMatchedRulesType::ToJson() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!Rule.empty()) w.Member("Rule", Rule);
  if (PolicyRuleId) w.Member("PolicyRuleId", PolicyRuleId);
  if (!Action.empty()) w.Member("Action", Action);
  if (!Details.empty()) w.Member("Details", Details);
  if (!SubCategory.empty()) w.Member("SubCategory", SubCategory);
  if (!Data.empty()) w.Member("Data", Data);
  w.EndObject();
  return out;
}

void PMsgHeader::AppendJson(std::string& out) const {
  JsonWriter w(out);
  w.BeginObject();
  if (!Version.empty()) w.Member("Version", Version);
  if (!MessageTime.empty()) w.Member("MessageTime", MessageTime);
  if (!TenantId.empty()) w.Member("TenantId", TenantId);
  if (Sequence) w.Member("Sequence", Sequence);
  if (!InternalKRNID.empty()) w.Member("InternalKRNID", InternalKRNID);
  w.Member("PolicyVersion", PolicyVersion);
  w.EndObject();
}

std::string BatchedPEncodedNormalizedMsgInfo::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

void BatchedPEncodedNormalizedMsgInfo::AppendJson(std::string& out) const {
  size_t guess = 256;
  for (const auto& r : Batch) guess += 2048 + (r->HTTPReqBody ? r->HTTPReqBody->size() * 4 / 3 : 0) +
                                       (r->HTTPRespBody ? r->HTTPRespBody->size() * 4 / 3 : 0);
  out.reserve(out.size() + guess);
  out.push_back('{');
  bool first = true;
  if (MsgHeader) {
    out.append("\"MsgHeader\":");
    MsgHeader->AppendJson(out);
    first = false;
  }
  if (!Batch.empty()) {
    if (!first) out.push_back(',');
    out.append("\"Batch\":[");
    for (size_t i = 0; i < Batch.size(); ++i) {
      if (i) out.push_back(',');
      Batch[i]->AppendJson(out);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace dorrik
