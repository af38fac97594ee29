/*
 * Builds the JSON text of one NormalizedMsgInfo. TraceDumpJSON fills a single boost::json object
 * from top to bottom, calls the small builders above it for the nested parts, and serializes the
 * result at the end. Masking happens while each value is copied in, by the mask helpers or the
 * fixed kHidden text, and no later pass follows; a field assigned directly is written as it
 * stands. The calls share one piece of state, the atomic pointer g_session_dump, which has to be
 * set before a dump can carry a "SessionCache" entry.
 */
#include "record/trace_dump.h"

#include <atomic>

#include <boost/json.hpp>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/log/mask.h"

namespace dorrik {
namespace json = boost::json;

namespace {

// A body's base64 form, of its masked text.
std::string Base64(std::string_view in) {
  std::string out;
  // An empty body does not go through MaskBody, so it is encoded as empty input and not as
  // whatever mask text an empty body would get.
  AppendBase64(out, in.empty() ? std::string() : MaskBody(in));
  return out;
}

// Replaces query text and query values whole. Being a fixed text, it gives away neither the
// content nor its length, only that something was there.
constexpr std::string_view kHidden = "<hidden>";

// The clock's own tick length depends on the platform, so the time since the epoch is first
// brought to nanoseconds, the unit FormatTimeNanos takes.
std::string TimeText(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return log::FormatTimeNanos(ns);
}

// Splits a duration into whole seconds and the rest: 1500000000 ns gives seconds 1 and nanos
// 500000000. Division truncates toward zero, so a negative duration has both parts negative or
// zero: -1500000000 ns gives -1 and -500000000.
json::value DurationJSON(std::chrono::nanoseconds d) {
  json::object o;
  o["seconds"] = d.count() / 1000000000;
  o["nanos"] = d.count() % 1000000000;
  return o;
}

// Values by name, each through MaskHeaderValue, or each "<hidden>" for a
// query's parameters.
json::value ListMap(const StringListMap& m, bool query = false) {
  json::object o;
  for (const auto& [k, vs] : m) {
    // A name without values still gets its key, with an empty array, so it can be told from a name
    // that was not there.
    json::array a;
    // The name goes along with the value because the mask depends on the header it belongs to.
    // Both branches make a json::string since the conditional needs one common type.
    for (const auto& v : vs) a.emplace_back(query ? json::string(kHidden) : json::string(MaskHeaderValue(k, v)));
    o[k] = std::move(a);
  }
  return o;
}

json::value StringList(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Unset parts are left out: an empty address, an unknown protocol or port 0 gives no key, so an
// endpoint nothing is known about shows as {}. The protocol is written as its enum number.
json::value L3L4(const l3l4Headers& h) {
  json::object o;
  if (!h.SourceIP.empty()) o["srcIP"] = h.SourceIP;
  if (!h.DestIP.empty()) o["DstIP"] = h.DestIP;
  if (h.L4Protocol != PL3L4Headers_PL4Protocol::L4Proto_Unknown) o["L4Protocol"] = static_cast<int32_t>(h.L4Protocol);
  if (h.SourcePort) o["SourcePort"] = h.SourcePort;
  if (h.DestPort) o["DestPort"] = h.DestPort;
  return o;
}

json::value ExtraMap(const HeaderTextList& m) {
  json::object o;
  // Assignment by key means that a name occurring twice in the list would show once, with its
  // later value.
  for (const auto& [k, v] : m) o[k] = MaskHeaderValue(k, v);
  return o;
}

// Unlike L3L4, this writes each key even when the header was empty, so the set of keys is the same
// for every request.
json::value ReqHeaders(const EncodeReqHeadersType& h) {
  json::object o;
  o["Req.Header.user-agent"] = MaskHeaderValue("User-Agent", h.ReqHeaderUserAgent);
  o["Req.Header.content-length"] = h.ReqHeaderContentLength;
  o["Req.Header.content-type"] = h.ReqHeaderContentType;
  o["Req.Header.content-encoding"] = h.ReqHeaderContentEncoding;
  o["Req.Header.cookie"] = MaskHeaderValue("Cookie", h.ReqHeaderCookie);
  o["Req.Header.x-user-id"] = h.ReqHeaderXUserId;
  // Passed under the name "Authorization", not its own key, so that this field gets the same
  // masking as the authorization header below.
  o["Req.Header.authentication"] = MaskHeaderValue("Authorization", h.ReqHeaderAuthentication);
  o["Req.Header.authorization"] = MaskHeaderValue("Authorization", h.ReqHeaderAuthorization);
  o["Req.Header.x-Request-id"] = h.ReqHeaderXRequestId;
  o["Req.Header.x-forwarded-for"] = h.ReqHeaderXFF;
  o["Req.Header.x-forwarded-proto"] = h.ReqHeaderXFP;
  o["Req.Header.host"] = MaskHeaderValue("Host", h.ReqHeaderHost);
  o["Req.Header.extra"] = ExtraMap(h.ReqHeaderExtra);
  return o;
}

json::value RespHeaders(const EncodeRespHeadersType& h) {
  json::object o;
  o["Resp.Header.content-length"] = h.RespHeaderContentLength;
  o["Resp.Header.content-type"] = h.RespHeaderContentType;
  o["Resp.Header.content-encoding"] = h.RespHeaderContentEncoding;
  o["Resp.Header.extra"] = ExtraMap(h.RespHeaderExtra);
  return o;
}

// Keeps two cases apart: flags that were never set give null, while a set but empty list gives [].
json::value ErrFlags(const std::optional<std::vector<std::string>>& f) {
  if (!f) return nullptr;
  return StringList(*f);
}

json::value Request(const httpReq& r) {
  json::object o;
  // Enums are written as numbers, and the key is missing while the type is still unknown. LogType
  // further down follows the same pattern with its Default value.
  if (r.ContentType != ContentIdentifierType::ContentUnknown) o["ContentType"] = static_cast<int>(r.ContentType);
  o["Method"] = r.Method;
  o["Url"] = MaskUrl(r.Url);
  o["Uri"] = MaskText(r.Uri);
  o["RawUri"] = MaskUrl(r.RawUri);
  // The key is there in either case: an empty string says that the request had no query,
  // "<hidden>" that it had one.
  o["Query"] = r.Query.empty() ? std::string_view() : kHidden;
  o["Proto"] = r.Proto;
  o["Scheme"] = r.Scheme;
  // The length comes from the record and not from the dumped text. "Body" encodes the masked form,
  // so its decoded size need not agree with this number.
  o["BodyLength"] = r.BodyLength;
  // Tests whether the optional is set, not whether it has text: a body transformed to nothing
  // still gets its key, one that was not transformed gets none.
  if (r.TransformedBody) o["TransformedBody"] = Base64(*r.TransformedBody);
  o["ContentLength"] = r.ContentLength;
  o["Body"] = Base64(r.Body);
  o["TransferEncoding"] = StringList(r.TransferEncoding);
  o["SessionMetaData"] = ListMap(r.SessionMetaData);
  o["Header"] = ListMap(r.Headers);
  o["CannonicalHeaders"] = ListMap(r.CannonicalHeaders);
  o["ErrFlags"] = ErrFlags(r.ErrFlags);
  if (r.LogType != SensorLoggingModeType::Default) o["LogType"] = static_cast<int>(r.LogType);
  o["EncodeReqHeaders"] = ReqHeaders(r.EncodeReqHeaders);
  return o;
}

// Follows the same rules as Request for bodies, header maps, flags and enums; the response's
// details are free text and so go through MaskText.
json::value Response(const httpResp& r) {
  json::object o;
  if (r.ContentType != ContentIdentifierType::ContentUnknown) o["ContentType"] = static_cast<int>(r.ContentType);
  o["BodyLength"] = r.BodyLength;
  if (r.TransformedBody) o["TransformedBody"] = Base64(*r.TransformedBody);
  o["ResponseCode"] = r.ResponseCode;
  o["ResponseCodeDetails"] = MaskText(r.ResponseCodeDetails);
  o["ContentLength"] = r.ContentLength;
  o["Body"] = Base64(r.Body);
  o["SessionMetaData"] = ListMap(r.SessionMetaData);
  o["Header"] = ListMap(r.Headers);
  o["CannonicalHeaders"] = ListMap(r.CannonicalHeaders);
  o["ErrFlags"] = ErrFlags(r.ErrFlags);
  if (r.LogType != SensorLoggingModeType::Default) o["LogType"] = static_cast<int>(r.LogType);
  o["EncodeRespHeaders"] = RespHeaders(r.EncodeRespHeaders);
  return o;
}

// Null until the wiring sets it. It is atomic because a dump may read it on one thread while
// another sets it.
std::atomic<SessionCacheDumpFn> g_session_dump{nullptr};

// Writes no key for an unset duration, so "not measured" differs from a measured zero, which shows
// as seconds 0 and nanos 0.
void PutDuration(json::object& o, const char* key, const std::optional<std::chrono::nanoseconds>& d) {
  if (d) o[key] = DurationJSON(*d);
}

}  // namespace

// The release store pairs with the acquire loads here and in TraceDumpJSON: a thread that sees the
// pointer also sees what was written before it was set. Passing null turns the entry off again.
void SetTraceDumpSessionCache(SessionCacheDumpFn fn) { g_session_dump.store(fn, std::memory_order_release); }
bool TraceDumpSessionCacheSet() { return g_session_dump.load(std::memory_order_acquire) != nullptr; }

std::string TraceDumpJSON(const NormalizedMsgInfo& r) {
  // A boost::json object keeps its keys in insertion order, so the order of the statements below
  // is the order of the fields in the text. Moving a block moves its field.
  json::object o;
  o["ValidHTTPReq"] = r.ValidHTTPReq;
  o["ValidHTTPResp"] = r.ValidHTTPResp;
  {
    const auto& s = r.ModuleSuggestions;
    json::object m;
    m["RequestBodyPartial"] = s.RequestBodyPartial;
    m["RespBodyPartial"] = s.RespBodyPartial;
    m["MissingReqContentType"] = s.MissingReqContentType;
    m["MissingRespContentType"] = s.MissingRespContentType;
    m["ValidSessionConfig"] = s.ValidSessionConfig;
    m["ValidAuthSessionConfig"] = s.ValidAuthSessionConfig;
    o["ModuleSuggestions"] = std::move(m);
  }
  o["Id"] = r.Id;
  // For these text fields empty means absent, and the key is dropped. "Id" above is written even
  // when empty.
  if (!r.UserId.empty()) o["UserId"] = r.UserId;
  if (!r.UserRole.empty()) o["UserRole"] = r.UserRole;
  if (!r.APIPath.empty()) o["APIPath"] = r.APIPath;
  if (!r.APIString.empty()) o["APIString"] = r.APIString;
  if (!r.L7Protocol.empty()) o["L7Protocol"] = r.L7Protocol;
  {
    const auto& s = r.SessionStats;
    // Each duration is added only if it is set, but the object itself goes in regardless; a record
    // without timings shows "SessionStats" as {}.
    json::object m;
    if (s.StartTime) m["StartTime"] = TimeText(*s.StartTime);
    PutDuration(m, "TimeToLastRxByte", s.TimeToLastRxByte);
    PutDuration(m, "TimeToFirstUpstreamTxByte", s.TimeToFirstUpstreamTxByte);
    PutDuration(m, "TimeToLastUpstreamTxByte", s.TimeToLastUpstreamTxByte);
    PutDuration(m, "TimeToFirstUpstreamRxByte", s.TimeToFirstUpstreamRxByte);
    PutDuration(m, "TimeToLastUpstreamRxByte", s.TimeToLastUpstreamRxByte);
    PutDuration(m, "TimeToFirstDownstreamTxByte", s.TimeToFirstDownstreamTxByte);
    PutDuration(m, "TimeToLastDownstreamTxByte", s.TimeToLastDownstreamTxByte);
    o["SessionStats"] = std::move(m);
  }
  o["msgHeader"] = json::object{{"version", r.Msg_header.Version}, {"requestTime", TimeText(r.Msg_header.MessageTime)}};
  o["srcInfo"] = json::object{{"Source", static_cast<int32_t>(r.Src_info.Source)},
                              {"RemoteAddress", r.Src_info.RemoteAddress}};
  o["DownstreamL3l4"] = L3L4(r.DownstreamL3L4);
  o["UpstreamL3l4"] = L3L4(r.UpstreamL3L4);
  o["HTTPReq"] = Request(r.HTTPReq);
  o["HTTPResp"] = Response(r.HTTPResp);
  // With no matched rule the key is left out altogether, as for the alerts below. The API's
  // "MatchedRules" differs: it is written even as an empty array.
  if (!r.WAFMatchedRules.empty()) {
    json::array a;
    for (const auto& w : r.WAFMatchedRules)
      a.emplace_back(json::object{{"ModsecRuleID", w.ModsecRuleID},
                                  {"PolicyRuleId", w.PolicyRuleID},
                                  {"PRuleDecision", w.RuleDecision},
                                  {"Action", static_cast<int32_t>(w.Action)},
                                  {"AuditLog", w.AuditLog}});
    o["WAFMatchedRuleType"] = std::move(a);
  }
  if (!r.AlertInfo.empty()) {
    json::array a;
    for (const auto& al : r.AlertInfo) {
      // The fields every alert has are set at once; the optional ones are added after, so a zero
      // SubCategory or an empty Data or RelationshipId leaves no key. Data is masked as free text.
      json::object m{{"Rule", al.Rule}, {"Action", static_cast<int32_t>(al.Action)}};
      if (al.SubCategory) m["SubCategory"] = al.SubCategory;
      m["PolicyRuleId"] = al.PolicyRuleID;
      if (!al.Data.empty()) m["Data"] = MaskText(al.Data);
      if (!al.RelationshipId.empty()) m["RelationshipId"] = al.RelationshipId;
      a.emplace_back(std::move(m));
    }
    o["AlertInfoType"] = std::move(a);
  }
  {
    json::array rules;
    // The list is built before the API object so that it can be moved into it. The details of each
    // rule are masked one by one, as is the API's error record.
    for (const auto& m : r.API.MatchedRules)
      rules.emplace_back(json::object{{"Rule", m.Rule},
                                      {"RuleId", m.RuleId},
                                      {"Action", static_cast<int32_t>(m.Action)},
                                      {"Details", MaskText(m.Details)}});
    o["API"] = json::object{{"Name", r.API.Name},
                            {"DebugErrorRecord", MaskText(r.API.DebugErrorRecord)},
                            {"File", r.API.File},
                            {"Id", r.API.Id},
                            {"MatchedRules", std::move(rules)}};
  }
  {
    const auto& a = r.TervolanAction;
    o["TervolanAction"] = json::object{{"FinalActionLog", a.FinalActionLog},
                                       {"ModuleActionBlock", a.ModuleActionBlock},
                                       {"SimulationModeOverride", a.SimulationModeOverride},
                                       {"DropModules", StringList(a.DropModules)},
                                       {"Details", MaskText(a.Details)}};
  }
  {
    json::array valid;
    for (const auto& v : r.PII.ValidData)
      valid.emplace_back(json::object{{"isValidQuery", v.isValidQuery},
                                      {"isValidBody", v.isValidBody},
                                      {"isValidHeader", v.isValidHeader}});
    o["PII"] = json::object{{"ValidData", std::move(valid)}, {"ReqState", r.PII.ReqState}, {"RespState", r.PII.RespState}};
  }
  if (!r.PathParams.empty()) {
    json::object m;
    // A path parameter is masked by its name, just as a header is, so a parameter called like a
    // credential header is treated like one.
    for (const auto& [k, v] : r.PathParams) m[k] = MaskHeaderValue(k, v);
    o["PathParams"] = std::move(m);
  }
  // The true argument hides the values only: the parameter names and the number of values under
  // each stay readable.
  if (!r.QueryParams.empty()) o["QueryParams"] = ListMap(r.QueryParams, true);
  if (!r.TokenData.empty()) {
    json::object m;
    for (const auto& [k, t] : r.TokenData) {
      // A name can be present with no token behind it. It is kept with a null value, and the test
      // has to come before t is dereferenced below.
      if (!t) { m[k] = nullptr; continue; }
      json::object tj;
      // MaskedBytes is given the size alone, so no token text gets into the dump. An empty part
      // leaves no key, and a token with neither part shows as {}.
      if (!t->TokenParsed.empty()) tj["TokenParsed"] = MaskedBytes(t->TokenParsed.size());
      if (!t->JWTEncodedSnippets.empty()) tj["JWTEncodedSnippets"] = MaskedBytes(t->JWTEncodedSnippets.size());
      m[k] = std::move(tj);
    }
    o["TokenData"] = std::move(m);
  }
  if (!r.MetaDataRedactionList.empty()) {
    json::object m;
    for (const auto& [k, e] : r.MetaDataRedactionList)
      m[k] = json::object{{"Meta", json::object{{"Redact", e.Meta.Redact},
                                                {"IsCookie", e.Meta.IsCookie},
                                                {"Loc", static_cast<int>(e.Meta.Loc)},
                                                {"Type", static_cast<int>(e.Meta.Type)},
                                                {"SubLocation", e.Meta.SubLocation},
                                                {"JWTKey", e.Meta.JWTKey}}},
                          {"DetectedType", json::object{{"Scheme", static_cast<int>(e.DetectedType.Scheme)},
                                                        {"Type", static_cast<int>(e.DetectedType.Type)}}},
                          {"Hash", e.Hash}};
    o["MetaDataRedactionList"] = std::move(m);
  }
  if (!r.SessionKey.empty()) o["SessionKey"] = r.SessionKey;
  if (!r.ParentSessionKey.empty()) o["ParentSessionKey"] = r.ParentSessionKey;
  if (!r.AuthSessionKey.empty()) o["AuthSessionKey"] = r.AuthSessionKey;
  if (r.SessionCache) {
    // The pointer is loaded once into fn, so the test and the call use the same value even if
    // another thread resets it in between. Without a function the session is left out, since its
    // form is not known here.
    if (auto fn = g_session_dump.load(std::memory_order_acquire)) o["SessionCache"] = fn(*r.SessionCache);
  }
  if (!r.IdentifiedApp.empty()) o["IdentifiedApp"] = r.IdentifiedApp;
  if (r.AppAction != ModuleAction::None) o["AppAction"] = static_cast<int32_t>(r.AppAction);
  // From here on a zero or false value mostly means "not set" and is dropped, which makes a plain
  // record's dump shorter.
  if (r.APIID) o["APIID"] = r.APIID;
  if (r.SendCompleteMsg) o["SendCompleteMsg"] = true;
  if (r.ModuleRunList) o["ModuleRunList"] = r.ModuleRunList;
  if (!r.AlertDebounceCollection.empty()) {
    json::object m;
    for (const auto& [k, vs] : r.AlertDebounceCollection) {
      json::array a(vs.begin(), vs.end());
      // JSON keys are text, so the collection's numeric key is written in decimal: key 7 becomes
      // "7".
      m[std::to_string(k)] = std::move(a);
    }
    o["AlertDebounceData"] = std::move(m);
  }
  // Written even when its number is 0, unlike the optional fields around it.
  o["MergeOrder"] = static_cast<int>(r.MergeOrder);
  if (!r.SensorType.empty()) o["SensorType"] = r.SensorType;
  if (!r.SensorCap.empty()) o["SensorCap"] = r.SensorCap;
  if (r.IsMCPApp) o["IsMCPApp"] = true;
  return json::serialize(o);
}

}  // namespace dorrik
