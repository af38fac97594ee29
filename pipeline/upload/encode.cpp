#include "pipeline/upload/encode.h"

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "core/config/global_config.h"
#include "core/config/log_config.h"
#include "core/config/per_app_config.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/training.h"
#include "pipeline/modules/names.h"
#include "pipeline/upload/api_config.h"
#include "record/mcp/mcp.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

std::mutex g_last_mu;
std::shared_ptr<const std::string>& LastEncoded() {
  static std::shared_ptr<const std::string> last;
  return last;
}

// Writes the extra-header map into `out` as a JSON object, filtered by
// `match` when given; `mask` hides secret values (for trace lines only).
void ExtraJson(const HeaderTextList& extra, const re2::RE2* match, std::string& out,
               bool mask = false) {
  out.clear();
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : extra) {
    if (match && !RE2::PartialMatch(k, *match)) continue;
    if (mask)
      w.Member(k, MaskHeaderValue(k, v));
    else
      w.Member(k, v);
  }
  w.EndObject();
}

// The application's compiled "extra-header-match" expression, or null. The
// options keep the text under "extra-header-match" and the compiled form
// under "extra-header-match-regex".
std::shared_ptr<const re2::RE2> ExtraHeaderMatch(std::string_view app) {
  auto v = GetGlobalConfigPerAppGeneric(app, "extra-header-match-regex");
  if (!v) return nullptr;
  if (auto* re = std::get_if<std::shared_ptr<const re2::RE2>>(&*v)) return *re;
  return nullptr;
}

bool AppHasOptions(std::string_view app) {
  auto table = GetPerAppConfigTable();
  return table->find(app) != table->end();
}

std::string MetaValue(const UploadNotes& m, const char* key) { return std::string(m.Find(key)); }

void FillExtra(bool complete, bool optimized, std::string_view app, const HeaderTextList& extra,
               std::string& out, bool mask = false) {
  if (complete || !optimized) {
    ExtraJson(extra, nullptr, out, mask);
    return;
  }
  if (!AppHasOptions(app)) {
    out.clear();
    return;
  }
  auto re = ExtraHeaderMatch(app);
  if (!re) {
    // An application whose expression is missing keeps the default "^X-Qz-".
    static const re2::RE2 kDefault("^X-Qz-");
    ExtraJson(extra, &kDefault, out, mask);
    return;
  }
  ExtraJson(extra, re.get(), out, mask);
}

// The upload record as the trace line shows it: header secrets, the
// query, the notes' secrets and the bodies masked (core/log/mask.h).
std::string MaskedJson(const PEncodedNormalizedMsgInfo& e, const NormalizedMsgInfo& rec, bool complete,
                       bool optimized) {
  PEncodedNormalizedMsgInfo m = e;
  // The masked values live until the text is written.
  const std::string uri = MaskUrl(e.HTTPReqUri);
  const std::string user_agent = MaskHeaderValue("User-Agent", e.ReqHeaderUserAgent);
  const std::string cookie = MaskHeaderValue("Cookie", e.ReqHeaderCookie);
  const std::string authentication = MaskHeaderValue("Authorization", e.ReqHeaderAuthentication);
  const std::string authorization = MaskHeaderValue("Authorization", e.ReqHeaderAuthorization);
  const std::string host = MaskHeaderValue("Host", e.ReqHeaderHost);
  const std::string code_details = MaskText(e.HTTPRespResponseCodeDetails);
  const std::string debug_error = MaskText(e.APIInfoDebugErrorRecord);
  m.HTTPReqUri = uri;
  if (!e.HTTPReqQuery.empty()) m.HTTPReqQuery = "<hidden>";
  m.HTTPReqPathParams = MaskJson(e.HTTPReqPathParams);
  m.ReqHeaderUserAgent = user_agent;
  m.ReqHeaderCookie = cookie;
  m.ReqHeaderAuthentication = authentication;
  m.ReqHeaderAuthorization = authorization;
  m.ReqHeaderHost = host;
  m.HTTPRespResponseCodeDetails = code_details;
  m.APIInfoDebugErrorRecord = debug_error;
  m.KelbrinActionDetails = MaskText(e.KelbrinActionDetails);
  FillExtra(complete, optimized, rec.IdentifiedApp, rec.HTTPReq.EncodeReqHeaders.ReqHeaderExtra, m.ReqHeaderExtra,
            true);
  FillExtra(complete, optimized, rec.IdentifiedApp, rec.HTTPResp.EncodeRespHeaders.RespHeaderExtra,
            m.RespHeaderExtra, true);
  m.MetaDataMap.Clear();
  for (const auto& note : e.MetaDataMap) m.MetaDataMap.SetOwned(note.name, MaskHeaderValue(note.name, note.value()));
  std::string req_body, resp_body;
  if (e.HTTPReqBody) m.HTTPReqBody = req_body = MaskBody(*e.HTTPReqBody);
  if (e.HTTPRespBody) m.HTTPRespBody = resp_body = MaskBody(*e.HTTPRespBody);
  std::string json;
  m.AppendJson(json);
  return json;
}

}  // namespace


std::string L4ProtocolName(PL3L4Headers_PL4Protocol p) {
  switch (p) {
    case PL3L4Headers_PL4Protocol::L4Proto_Unknown: return "L4Proto_Unknown";
    case PL3L4Headers_PL4Protocol::L4Proto_TCP: return "L4Proto_TCP";
  }
  return std::to_string(static_cast<int32_t>(p));
}

bool ShouldSendCompleteMsg(const NormalizedMsgInfo& rec) {
  if (!GlobalConfigForThread().MetaDataBasedLearning && (rec.HTTPReq.LogType != SensorLoggingModeType::Default ||
                                    rec.HTTPResp.LogType != SensorLoggingModeType::Default)) {
    LTrace(&rec, "Sensor sending metadata only");
    return false;
  }
  if (rec.SendCompleteMsg) {
    LTrace(&rec, "Sending complete msg");
    return true;
  }
  // The debug timer's training table: an application in its training
  // window sends everything.
  if (AppInTraining(rec.IdentifiedApp)) {
    LTrace(&rec, "Sending complete msg due to app:", rec.IdentifiedApp, " in training");
    return true;
  }
  if (!rec.WAFMatchedRules.empty() || !rec.API.MatchedRules.empty() || !rec.AlertInfo.empty() ||
      (rec.HTTPResp.ResponseCode >= 400 && rec.HTTPResp.ResponseCode <= 599)) {
    LTrace(&rec, "Sending complete msg due to alerts/resp code");
    return true;
  }
  return false;
}

void EncodeRequestHeaders(bool complete, bool optimized, const NormalizedMsgInfo& rec, PEncodedNormalizedMsgInfo& out) {
  const auto& h = rec.HTTPReq.EncodeReqHeaders;
  out.ReqHeaderUserAgent = h.ReqHeaderUserAgent;
  out.ReqHeaderXFF = h.ReqHeaderXFF;
  if (complete || !optimized) {
    out.ReqHeaderContentLength = h.ReqHeaderContentLength;
    out.ReqHeaderContentType = h.ReqHeaderContentType;
    out.ReqHeaderContentEncoding = h.ReqHeaderContentEncoding;
    out.ReqHeaderCookie = h.ReqHeaderCookie;
    out.ReqHeaderXUserId = h.ReqHeaderXUserId;
    out.ReqHeaderAuthentication = h.ReqHeaderAuthentication;
    out.ReqHeaderAuthorization = h.ReqHeaderAuthorization;
    out.ReqHeaderXRequestId = h.ReqHeaderXRequestId;
    out.ReqHeaderXFP = h.ReqHeaderXFP;
    out.ReqHeaderHost = h.ReqHeaderHost;
  }
  FillExtra(complete, optimized, rec.IdentifiedApp, h.ReqHeaderExtra, out.ReqHeaderExtra);
}

void EncodeResponseHeaders(bool complete, bool optimized, const NormalizedMsgInfo& rec, PEncodedNormalizedMsgInfo& out) {
  const auto& h = rec.HTTPResp.EncodeRespHeaders;
  if (complete || !optimized) {
    out.RespHeaderContentLength = h.RespHeaderContentLength;
    out.RespHeaderContentType = h.RespHeaderContentType;
    out.RespHeaderContentEncoding = h.RespHeaderContentEncoding;
  }
  FillExtra(complete, optimized, rec.IdentifiedApp, h.RespHeaderExtra, out.RespHeaderExtra);
}

std::shared_ptr<PEncodedNormalizedMsgInfo> EncodeNormalizedData(SaasStatsType& stats, const NormalizedMsgInfo& rec,
                                                                 RunContextType context,
                                                                 std::shared_ptr<const NormalizedMsgInfo> keep) {
  auto out = std::make_shared<PEncodedNormalizedMsgInfo>();
  EncodeNormalizedData(stats, rec, context, *out);
  out->Keep = std::move(keep);
  return out;
}

void EncodeNormalizedData(SaasStatsType& stats, const NormalizedMsgInfo& rec, RunContextType context,
                          PEncodedNormalizedMsgInfo& e) {
  e.Clear();

  bool complete = ShouldSendCompleteMsg(rec) || context == RunContextType::RunContextLogging;
  LTrace(&rec, "Sending complete ? ", complete);
  bool optimized = complete ? false : GetGlobalConfigPerAppBool(rec.IdentifiedApp, "metadata-optimized");
  LTrace(&rec, "Metadata optimized ? ", optimized);

  // Session metadata: the response's keys first; on a key in both, the
  // response's values win. Names and single values stay views of the record.
  auto note = [&e](const std::string& k, const ValueList& v) {
    if (v.size() == 1)
      e.MetaDataMap.SetView(k, v.front());
    else
      e.MetaDataMap.SetOwned(k, JoinValues(v));
  };
  e.MetaDataMap.Reserve(rec.HTTPResp.SessionMetaData.size() + rec.HTTPReq.SessionMetaData.size());
  for (const auto& [k, v] : rec.HTTPResp.SessionMetaData) {
    LTrace(&rec, "Adding resp meta:", k);
    note(k, v);
  }
  for (const auto& [k, v] : rec.HTTPReq.SessionMetaData) {
    if (rec.HTTPResp.SessionMetaData.count(k)) {
      LTrace(&rec, "Not adding:", k, " already present in resp, possible duplicate in req");
      continue;
    }
    LTrace(&rec, "Adding req meta:", k);
    note(k, v);
  }

  e.APIID = rec.APIID;
  if (rec.IsMCPApp) {
    std::string uri = buildMCPLogicalUri(
        MetaValue(e.MetaDataMap, "mcp_server_id"), MetaValue(e.MetaDataMap, "mcp_server_hostname"),
        MetaValue(e.MetaDataMap, "mcp_method"), MetaValue(e.MetaDataMap, "mcp_tool_name"),
        MetaValue(e.MetaDataMap, "mcp_resource_uri"), MetaValue(e.MetaDataMap, "mcp_prompt_name"));
    if (!uri.empty()) {
      e.MetaDataMap.SetOwned("mcp_logical_uri", uri);
      auto item = apiGetAPIConfig(rec.HTTPReq.Method + " " + uri, rec.IdentifiedApp);
      if (item.APIID) e.APIID = item.APIID;
    }
  }

  // Always.
  e.Source = rec.Src_info.Source;
  e.LogVersion = "v4";
  e.Id = rec.Id;
  e.StartTime = TimeStampToDateTimeString(rec.SessionStats.StartTime);
  if (rec.SessionStats.TimeToLastDownstreamTxByte)
    e.TimeToLastDownstreamTxByte =
        std::chrono::duration_cast<std::chrono::microseconds>(*rec.SessionStats.TimeToLastDownstreamTxByte).count();
  e.DownstreamL3L4SourceIP = rec.DownstreamL3L4.SourceIP;
  e.HTTPReqMethod = rec.HTTPReq.Method;
  e.HTTPReqUri = rec.HTTPReq.RawUri;
  e.HTTPReqQuery = rec.HTTPReq.Query;
  e.HTTPReqBodyLength = static_cast<int32_t>(static_cast<uint32_t>(rec.HTTPReq.BodyLength));
  if (rec.PathParams.empty()) {
    // The record keeps no separate "absent" state for its map: an empty
    // map is the record without path parameters.
    e.HTTPReqPathParams = "null";
  } else {
    JsonWriter w(e.HTTPReqPathParams);
    w.BeginObject();
    for (const auto& [k, v] : rec.PathParams) w.Member(k, v);
    w.EndObject();
  }
  e.HTTPRespBodyLength = static_cast<int32_t>(static_cast<uint32_t>(rec.HTTPResp.BodyLength));
  e.HTTPRespResponseCode = rec.HTTPResp.ResponseCode;
  e.HTTPRespResponseCodeDetails = rec.HTTPResp.ResponseCodeDetails;
  if (rec.ParentSessionKey.empty()) {
    e.Session_ID = "sid-0";
  } else {
    e.Session_ID = "sid-";
    e.Session_ID += rec.ParentSessionKey;
  }
  // Views: of the record's value, or of the fixed text in its place.
  using View = std::string_view;
  e.Auth_Session_ID = rec.AuthSessionKey.empty() ? View("0") : View(rec.AuthSessionKey);
  e.UserID = rec.UserId.empty() ? View("unknown") : View(rec.UserId);
  e.UserRole = rec.UserRole.empty() ? View("unknown") : View(rec.UserRole);
  e.KelbrinActionFinalActionLog = rec.TervolanAction.FinalActionLog;
  e.KelbrinActionModuleActionBlock = rec.TervolanAction.ModuleActionBlock;
  e.KelbrinActionDropModules = rec.TervolanAction.DropModules;
  e.MetaDataOnly = !complete;
  if (rec.HTTPReq.ErrFlags && !rec.HTTPReq.ErrFlags->empty()) e.ErrorFlags.push_back(JoinValues(*rec.HTTPReq.ErrFlags));
  if (rec.HTTPResp.ErrFlags && !rec.HTTPResp.ErrFlags->empty()) e.ErrorFlags.push_back(JoinValues(*rec.HTTPResp.ErrFlags));
  e.Proto = rec.IsMCPApp ? View("mcp") : ProtoType(rec.HTTPReq.ContentType);

  // Full.
  if (complete || !optimized) {
    e.RemoteAddress = rec.Src_info.RemoteAddress;
    e.DownstreamL3L4DestIP = rec.DownstreamL3L4.DestIP;
    e.DownstreamL3L4L4Protocol = L4ProtocolName(rec.DownstreamL3L4.L4Protocol);
    e.DownstreamL3L4SourcePort = rec.DownstreamL3L4.SourcePort;
    e.DownstreamL3L4DestPort = rec.DownstreamL3L4.DestPort;
    e.UpstreamL3L4SourceIP = rec.UpstreamL3L4.SourceIP;
    e.UpstreamL3L4DestIP = rec.UpstreamL3L4.DestIP;
    e.UpstreamL3L4L4Protocol = L4ProtocolName(rec.UpstreamL3L4.L4Protocol);
    e.UpstreamL3L4SourcePort = rec.UpstreamL3L4.SourcePort;
    e.UpstreamL3L4DestPort = rec.UpstreamL3L4.DestPort;
    e.L7Protocol = rec.L7Protocol;
    e.APIInfoName = rec.API.Name;
    e.APIInfoId = rec.API.Id;
    e.APIInfoFile = rec.API.File;
    e.APIInfoDebugErrorRecord = rec.API.DebugErrorRecord;
    e.KelbrinActionSimulationModeOverride = rec.TervolanAction.SimulationModeOverride;
  }

  EncodeRequestHeaders(complete, optimized, rec, e);
  EncodeResponseHeaders(complete, optimized, rec, e);

  if (complete) {
    e.HTTPReqBody = std::string_view(rec.HTTPReq.Body);
    e.HTTPRespBody = std::string_view(rec.HTTPResp.Body);
  }

  for (const auto& m : rec.API.MatchedRules) {
    PMatchedRulesType p;
    p.Rule = RuleDecisionString(m.Rule);
    p.PolicyRuleId = m.RuleId;
    p.Action = PModuleActionString(static_cast<int32_t>(m.Action));
    p.Details = m.Details;
    e.KelbrinActionMatchedRules.push_back(p.ToJson());
  }
  for (const auto& a : rec.AlertInfo) {
    PMatchedRulesType p;
    p.Rule = RuleDecisionString(a.Rule);
    p.PolicyRuleId = a.PolicyRuleID;
    p.Action = PModuleActionString(static_cast<int32_t>(a.Action));
    p.SubCategory = AlertSubCategoryString(a.SubCategory);
    p.Data = a.Data;
    e.KelbrinActionMatchedRules.push_back(p.ToJson());
  }
  for (const auto& w : rec.WAFMatchedRules) {
    PMatchedRulesType p;
    p.Rule = RuleDecisionString(w.RuleDecision);
    p.Action = PModuleActionString(static_cast<int32_t>(w.Action));
    p.PolicyRuleId = w.PolicyRuleID;
    p.Details = w.AuditLog;
    e.KelbrinActionMatchedRules.push_back(p.ToJson());
  }

  Inc(complete ? stats.SaasCompleteMsg : stats.SaasMetaMsg);

  LTrace(&rec, "encodedNormalizedMsgInfo", MaskedJson(e, rec, complete, optimized));
}

std::string LastSaasEncodedMsg() {
  std::shared_ptr<const std::string> last;
  {
    std::lock_guard g(g_last_mu);
    last = LastEncoded();
  }
  return last ? *last : std::string();
}

void SetLastSaasEncodedMsg(std::shared_ptr<const std::string> json) {
  std::shared_ptr<const std::string> old;  // freed after the lock
  std::lock_guard g(g_last_mu);
  old = std::exchange(LastEncoded(), std::move(json));
}

}  // namespace dorrik
