#include "pipeline/upload/common_fields.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <climits>

#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/names.h"
#include "pipeline/upload/upload_record.h"
#include "record/har_job.h"

namespace dorrik {
namespace {

using namespace std::string_view_literals;

// Decimal signed 64-bit; unreadable text gives 0, out of range the nearest limit.
int64_t ParseContentLength(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return (!s.empty() && s[0] == '-') ? INT64_MIN : INT64_MAX;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    // a leading '+' is a valid sign for the peers that send it
    if (s.size() > 1 && s[0] == '+') return ParseContentLength(s.substr(1));
    return 0;
  }
  return v;
}

const std::string& First(std::span<const std::string> v) {
  static const std::string empty;
  return v.empty() ? empty : v.front();
}

// Claims pass through a generic value model: numbers as doubles, keys
// sorted at every level.
void WriteClaim(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      std::vector<std::pair<std::string_view, const boost::json::value*>> members;
      for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
      std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
      // duplicate keys: the last one wins, as in a map
      w.BeginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        w.Key(members[i].first);
        WriteClaim(w, *members[i].second);
      }
      w.EndObject();
      break;
    }
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteClaim(w, e);
      w.EndArray();
      break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::int64: w.Double(static_cast<double>(v.get_int64())); break;
    case boost::json::kind::uint64: w.Double(static_cast<double>(v.get_uint64())); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::null: w.Null(); break;
  }
}

}  // namespace


// Both walk the canonical headers once: the named ones go to their fields,
// the rest to the extra list, which comes out in the headers' order, each
// name once. No copy of the header map is made. A name is held against the
// known ones as a view, so that one of another length is told apart by its
// length alone.
namespace {

// Appends a header to the extra list, making room at the first for all the
// headers left to walk.
void AddExtra(HeaderTextList& extra, size_t left, const std::string& name, std::span<const std::string> values) {
  if (extra.empty()) extra.reserve(left);
  extra.emplace_back(name, JoinValues(values));
}

}  // namespace

void prepareReqHeadersToEncode(NormalizedMsgInfo& rec) {
  auto& h = rec.HTTPReq.EncodeReqHeaders;
  h.ReqHeaderExtra.clear();
  size_t left = rec.HTTPReq.CannonicalHeaders.size();
  for (const auto& [key, v] : rec.HTTPReq.CannonicalHeaders) {
    const std::string_view name = key;
    if (name == "User-Agent"sv) h.ReqHeaderUserAgent = First(v);
    else if (name == "Content-Length"sv) h.ReqHeaderContentLength = ParseContentLength(First(v));
    else if (name == "Content-Type"sv) h.ReqHeaderContentType = First(v);
    else if (name == "Content-Encoding"sv) h.ReqHeaderContentEncoding = First(v);
    else if (name == "Cookie"sv) h.ReqHeaderCookie = JoinValues(v);
    else if (name == "X-User-Id"sv) h.ReqHeaderXUserId = JoinValues(v);
    else if (name == "Authentication"sv) h.ReqHeaderAuthentication = JoinValues(v);
    else if (name == "Authorization"sv) h.ReqHeaderAuthorization = JoinValues(v);
    else if (name == "X-Request-Id"sv) h.ReqHeaderXRequestId = JoinValues(v);
    else if (name == "X-Forwarded-For"sv) h.ReqHeaderXFF = JoinValues(v);
    else if (name == "X-Forwarded-Proto"sv) h.ReqHeaderXFP = JoinValues(v);
    else if (name == "Host"sv) h.ReqHeaderHost = First(v);
    else AddExtra(h.ReqHeaderExtra, left, key, v);
    --left;
  }
}

void prepareRespHeadersToEncode(NormalizedMsgInfo& rec) {
  auto& h = rec.HTTPResp.EncodeRespHeaders;
  h.RespHeaderExtra.clear();
  size_t left = rec.HTTPResp.CannonicalHeaders.size();
  for (const auto& [key, v] : rec.HTTPResp.CannonicalHeaders) {
    const std::string_view name = key;
    if (name == "Content-Length"sv) h.RespHeaderContentLength = ParseContentLength(First(v));
    else if (name == "Content-Type"sv) h.RespHeaderContentType = First(v);
    else if (name == "Content-Encoding"sv) h.RespHeaderContentEncoding = First(v);
    else AddExtra(h.RespHeaderExtra, left, key, v);
    --left;
  }
}

void prepareTokenClaims(NormalizedMsgInfo& rec) {
  if (!GlobalConfigForThread().ExtractTokenClaims) return;
  std::vector<std::pair<const std::string*, boost::json::value>> claims;
  for (const auto& [location, token] : rec.TokenData) {
    if (!token) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(token->TokenParsed, ec);
    if (ec || !v.is_object()) continue;
    claims.emplace_back(&location, std::move(v));
  }
  if (claims.empty()) return;
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [location, v] : claims) {  // TokenData is a sorted map
    w.Key(*location);
    WriteClaim(w, v);
  }
  w.EndObject();
  NormalizeUpdateMetaData(rec, "TokenData", out);
}

void PreEnqueuePopulateCommonData(NormalizedMsgInfo& rec) {
  if (ControllerMode == ControllerModeType::HarRunner) rec.IdentifiedApp = HarJobValuesNow()->app;

  if (!IsKnownMethod(rec.HTTPReq.Method)) {
    Inc(TrafficStats.MethodUnknown);
    NormalizeUpdateMetaData(rec, "method_invalid", rec.HTTPReq.Method.empty() ? "UNKNOWN" : rec.HTTPReq.Method);
  }
  if (rec.UserId.empty() && !rec.SessionKey.empty() &&
      GetGlobalConfigPerAppBool(rec.IdentifiedApp, "use-session-key-for-userid")) {
    rec.UserId = "sid-" + rec.SessionKey;
    NormalizeUpdateMetaData(rec, "user_id_source", "SessionId");
  }
  if (rec.ParentSessionKey.empty())
    NormalizeUpdateMetaData(rec, "session_key_source", rec.ModuleSuggestions.ValidSessionConfig ? "NF" : "NC");
  if (rec.AuthSessionKey.empty() && !rec.ModuleSuggestions.ValidAuthSessionConfig)
    NormalizeUpdateMetaData(rec, "auth_session_cfg_nf", "true");
  if ((!rec.WAFMatchedRules.empty() || !rec.API.MatchedRules.empty() || !rec.AlertInfo.empty()) &&
      rec.MergeOrder != MergeOrderType::None)
    NormalizeUpdateMetaData(rec, "merge_order", rec.MergeOrder == MergeOrderType::req_first ? "req_first" : "resp_first");
  if (rec.HTTPReq.LogType != SensorLoggingModeType::Default)
    NormalizeUpdateMetaData(rec, "sensor_log_mode", String(rec.HTTPReq.LogType));
  else if (rec.HTTPResp.LogType != SensorLoggingModeType::Default)
    NormalizeUpdateMetaData(rec, "sensor_log_mode", String(rec.HTTPResp.LogType));

  prepareReqHeadersToEncode(rec);
  prepareRespHeadersToEncode(rec);
  prepareTokenClaims(rec);

  if (GlobalConfigForThread().StampLocalTime) {
    LTrace(&rec, "Stamping local time");
    rec.SessionStats.StartTime = std::chrono::system_clock::now();
  }
}

}  // namespace dorrik
