#include "intake/aws/aws_lambda_accesslog_handler.h"

#include <charconv>
#include <mutex>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/config/app_domain_config.h"
#include "core/guard/exception_handler.h"
#include "core/http/headers.h"
#include "core/http/router.h"
#include "core/http/server.h"
#include "core/json/typed_json.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/envoy/envoy_normalize.h"
#include "intake/kong/kong_normalize.h"
#include "intake/workers/log_worker_pool.h"
#include "pipeline/entry/pipeline_entry.h"
#include "record/normalize/canonical.h"
#include "record/normalize/normalize.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

// One event of a CloudWatch Logs subscription batch; the other members of
// the batch and of its events are checked for their types but not kept.
struct CloudwatchLogsLogEvent {
  int64_t Timestamp = 0;  // milliseconds since the Unix epoch
  std::string Message;
};

struct CloudwatchLogsData {
  std::vector<CloudwatchLogsLogEvent> LogEvents;
};

// Read by the typed-log rules (core/json/typed_json.h).
bool IsText(const boost::json::value& v) { return v.is_string() || v.is_null(); }

bool ReadEvent(const boost::json::value& v, CloudwatchLogsLogEvent& ev, std::string* error) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    *error = "an entry of logEvents is not an object";
    return false;
  }
  static constexpr std::string_view kNames[] = {"id", "timestamp", "message"};
  return ReadKnownMembers(v.get_object(), kNames, [&](size_t i, std::string_view, const boost::json::value& f) {
    switch (i) {
      case 0:
        if (IsText(f)) return true;
        *error = "logEvents.id is not a string";
        return false;
      case 1:
        if (ReadJsonInt64(f, ev.Timestamp)) return true;
        *error = "logEvents.timestamp is not a signed 64-bit whole number";
        return false;
      default:
        if (ReadJsonText(f, ev.Message)) return true;
        *error = "logEvents.message is not a string";
        return false;
    }
  });
}

bool ReadCloudwatchLogsData(std::string_view body, CloudwatchLogsData& data, std::string* error) {
  TypedJsonEntry entry;
  const boost::json::object* doc = nullptr;
  if (!entry.ParseObject(body, doc, *error, "the CloudWatch data is not an object")) return false;
  if (!doc) return true;
  static constexpr std::string_view kNames[] = {"owner",     "logGroup", "logStream", "messageType", "subscriptionFilters",
                                                "logEvents"};
  return ReadKnownMembers(*doc, kNames, [&](size_t i, std::string_view k, const boost::json::value& f) {
    if (i < 4) {
      if (IsText(f)) return true;
      *error = std::string(k) + " is not a string";
      return false;
    }
    if (i == 4) {
      bool ok = f.is_null() || f.is_array();
      if (ok && f.is_array())
        for (const auto& e : f.get_array()) ok = ok && IsText(e);
      if (!ok) *error = "subscriptionFilters is not a list of strings";
      return ok;
    }
    if (f.is_null()) {
      data.LogEvents.clear();
      return true;
    }
    if (!f.is_array()) {
      *error = "logEvents is not a list";
      return false;
    }
    std::vector<CloudwatchLogsLogEvent> events(f.get_array().size());
    for (size_t e = 0; e < events.size(); ++e)
      if (!ReadEvent(f.get_array()[e], events[e], error)) return false;
    data.LogEvents = std::move(events);
    return true;
  });
}

// Every `c` removed from both ends.
std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view UpToFirst(std::string_view s, std::string_view sep) { return s.substr(0, s.find(sep)); }

bool EndsTruncated(std::string_view text) {
  static constexpr std::string_view kTruncated = "[TRUNCATED]";
  return text.size() > kTruncated.size() && text.substr(text.size() - kTruncated.size()) == kTruncated;
}

// "{name=value, name=value}": the first value of a name wins; answers
// whether any piece was taken.
bool ParseHeaderText(std::string_view text, StringListMap& headers) {
  text = TrimChar(TrimChar(text, '{'), '}');
  bool taken = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = TrimBlanks(text.substr(0, comma));
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      auto [it, added] = headers.try_emplace(std::string(piece.substr(0, eq)));
      if (added) {
        it->second.emplace_back(piece.substr(eq + 1));
        taken = true;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return taken;
}

void get_method_path(NormalizedMsgInfo& rec, std::string_view text) {
  static constexpr std::string_view kPath = "Resource Path: ";
  rec.HTTPReq.Method = std::string(UpToFirst(text, ","));
  size_t at = text.find(kPath);
  if (at == std::string_view::npos) return;
  std::string_view rest = text.substr(at + kPath.size());
  rec.HTTPReq.RawUri = std::string(UpToFirst(rest, kPath));
  rec.HTTPReq.Uri = NormalizeUri(rec.HTTPReq.RawUri);
  LTrace(&rec, "Uri:", MaskText(rec.HTTPReq.Uri));
}

void get_query(NormalizedMsgInfo& rec, std::string_view text) {
  rec.HTTPReq.Query = std::string(TrimChar(TrimChar(text, '{'), '}'));
}

void get_req_headers(NormalizedMsgInfo& rec, std::string_view text) {
  if (ParseHeaderText(text, rec.HTTPReq.Headers)) rec.ValidHTTPReq = true;
  PopulateReqCanonicalHeaders(rec);
}

void get_resp_headers(NormalizedMsgInfo& rec, std::string_view text) {
  if (ParseHeaderText(text, rec.HTTPResp.Headers)) rec.ValidHTTPResp = true;
  PopulateRespCanonicalHeaders(rec);
}

void get_req_body(NormalizedMsgInfo& rec, std::string_view text) {
  rec.HTTPReq.Body = std::string(text);
  if (EndsTruncated(text)) {
    LTrace(&rec, "Req body truncated: ", "[TRUNCATED]");
    rec.HTTPReq.BodyLength = 0;
    return;
  }
  rec.HTTPReq.BodyLength = static_cast<int64_t>(text.size());
  rec.HTTPReq.CannonicalHeaders.try_emplace("Content-Length", std::vector<std::string>{std::to_string(text.size())});
}

void get_resp_body(NormalizedMsgInfo& rec, std::string_view text) {
  rec.HTTPResp.Body = std::string(text);
  rec.HTTPResp.BodyLength = EndsTruncated(text) ? 0 : static_cast<int64_t>(text.size());
}

void get_resp_status_latency(NormalizedMsgInfo& rec, std::string_view text) {
  static constexpr std::string_view kLatency = "Integration latency: ";
  std::string_view status = UpToFirst(text, ",");
  // A status is a signed decimal (an optional sign, digits); only an
  // unsigned one gives the code, "-1" and "+200" give 0.
  if (settings::ParseDecimal(status)) {
    rec.HTTPResp.ResponseCode = settings::ParseUnsigned(status).value_or(0);
  } else {
    LTrace(&rec, "Invalid response code in: ", MaskText(text));
  }
  size_t at = text.find(kLatency);
  if (at == std::string_view::npos) return;
  std::string_view n = UpToFirst(text.substr(at + kLatency.size()), " ");
  // Durations are never negative; a latency past what nanoseconds hold is
  // not a latency.
  auto ms = settings::ParseUnsigned(n);
  if (!ms || *ms > static_cast<uint64_t>(kMaxMillis)) return;
  auto d = std::chrono::milliseconds(static_cast<int64_t>(*ms));
  rec.SessionStats.TimeToFirstDownstreamTxByte = d;
  rec.SessionStats.TimeToLastDownstreamTxByte = d;
}

struct Marker {
  std::string_view text;
  void (*extract)(NormalizedMsgInfo&, std::string_view);
};

// In this order: marker 3 before 4 and 6 before 7, so the method headers
// win over the endpoint headers; the bodies come after their headers.
constexpr Marker kMarkers[] = {
    {"HTTP Method: ", get_method_path},
    {"Method request query string: ", get_query},
    {"Method request headers: ", get_req_headers},
    {"Endpoint request headers: ", get_req_headers},
    {"Method request body before transformations: ", get_req_body},
    {"Method response headers: ", get_resp_headers},
    {"Endpoint response headers: ", get_resp_headers},
    {"Method response body after transformations: ", get_resp_body},
    {"Received response. Status: ", get_resp_status_latency},
};

std::string EventsText(const CloudwatchLogsData& data) {
  std::string s = "[";
  for (const auto& ev : data.LogEvents) {
    if (s.size() > 1) s += " ";
    s += "{" + std::to_string(ev.Timestamp) + " " + MaskText(ev.Message) + "}";
  }
  return s + "]";
}

void HandleAwsLog(http::Exchange& ex) {
  http::Response& rs = ex.response();
  bool ok = guard::ExceptionHandler("ACL", ExceptionStats.ACL, [&] {
    std::string err;
    auto rec = normalize_src_aws_accesslog(ex.request().body, &err);
    if (!rec) {
      LError(nullptr, "AWS Lambda ACL: normalization of the message failed");
      rs.Set(200, "OK");
      return;
    }
    // The pipeline's verdict does not change the answer.
    trigger_controller_framework_msg_req(std::move(rec));
    rs.headers.Set("X-Qz-Logging-Level", std::string(GetCurrentSensorLoggingConfigModeStr()));
    rs.Set(200, "OK");
  });
  if (!ok) {
    rs = http::Response{};
    rs.Set(200, "OK");
  }
}

// A batch carries the request and the response body of one call in its
// events: room for both bounded bodies twice over.
size_t AwsPostBodyLimit() { return 2 * (DecodedBodyLimit(true) + DecodedBodyLimit(false)); }

}  // namespace

NormalizedMsgPtr normalize_src_aws_accesslog(std::string_view body, std::string* error) {
  Inc(TrafficStats.CloudwatchLogMessages);
  // The listener has read the whole body, bounded by its cap, before the
  // handler runs: there is no read to fail here (CloudwatchReadFail).
  CloudwatchLogsData data;
  if (!ReadCloudwatchLogsData(body, data, error)) {
    LError(nullptr, "AWS Lambda ACL: decoding the CloudWatch data failed, err: ", *error);
    Inc(TrafficStats.CloudwatchJSONFail);
    return nullptr;
  }
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  rec->Id = NextMsgId();
  rec->L7Protocol = "HTTP11";
  LTrace(rec, "# events: ", data.LogEvents.size());
  if (log::Enabled(log::Level::Trace)) LTrace(rec, "logevent:", EventsText(data));
  for (const Marker& m : kMarkers) {
    for (const auto& ev : data.LogEvents) {
      std::string_view msg = ev.Message;
      size_t at = msg.find(m.text);
      if (at == std::string_view::npos) continue;
      std::string_view rest = msg.substr(at + m.text.size());
      m.extract(*rec, rest.substr(0, rest.find(m.text)));
      break;
    }
  }
  if (!data.LogEvents.empty()) rec->SessionStats.StartTime = MillisToTime(data.LogEvents.front().Timestamp);
  if (log::Enabled(log::Level::Trace)) LTrace(rec, "normalized msg:", TraceDumpJSON(*rec));
  return rec;
}

void aws_acl_data(const http::ExchangePtr& ex) {
  // The pipeline blocks: off the I/O thread, on the log workers like every
  // log intake; the worker answers when the pipeline is done. Without the
  // workers (tap mode) the general pool serves.
  if (LogWorkerCount() == 0) {
    http::RunOnWorker(ex, HandleAwsLog);
    return;
  }
  bool queued = OfferLogWork(http::ExchangeWork(ex, HandleAwsLog), ex->request().body.size());
  // A full queue takes nothing (logged and counted by the pool): the batch
  // is refused with 503 so that the sender sends it again, never "OK".
  if (!queued) ex->response().Set(503, "Service Unavailable\n", "text/plain; charset=utf-8");
}

void RegisterAwsAccessLogRoute() {
  static std::once_flag once;
  std::call_once(once, [] { http::SharedRouteTable().Add("", "/awslog", aws_acl_data); });
}

void init_aws_accesslog(const AwsAccessLogOptions& options) {
  std::string address;
  if (const auto& p = options.port) {
    address = ":" + *p;
  } else {
    LInfo(nullptr, "nginx service port not available defaulting to 9008");
    address = ":9008";
  }
  LInfo(nullptr, "starting AWS http service on ", address);
  RegisterAwsAccessLogRoute();
  http::ListenerOptions o;
  o.address = address;
  o.label = "init_aws_accesslog: ";
  o.body_limit = AwsPostBodyLimit();
  o.body_cap_counters = {&ListnerStats.AwsAccessLogPartialBodies, &ListnerStats.AwsAccessLogBodiesTooLarge};
  // Served once: a listener that stops is not restarted.
  std::string err = http::Serve(o);
  LError(nullptr, "init_aws_accesslog: AWS http service stopped: ", err);
}

}  // namespace dorrik
