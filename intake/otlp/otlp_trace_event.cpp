/*
 * Turns one OTLP span into a request record in two steps. ParseSpanToHttpTraceEvent sorts the
 * span's attributes into a flat HttpTraceEvent, and normalize_src_otlp_trace fills a
 * NormalizedMsgInfo from it. The parser does not fill the event's SensorInstanceName: that text
 * comes from the resource through the function of the same name and has to be set between the two
 * steps to reach the response headers. The AppendText overloads write events and attribute values
 * as text, with masks on URLs, bodies and headers, since the event goes to the trace log.
 */
#include "intake/otlp/otlp_trace_event.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/envoy/envoy_normalize.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik {
namespace {

namespace common = opentelemetry::proto::common::v1;

// Marks a value that was not set, as distinct from "", which a text field gets for a value of
// another kind.
constexpr std::string_view kUnknown = "<unknown>";

// Where an attribute goes.
enum class Field : uint8_t {
  Method, Target, Scheme, Route, StatusCode, RequestBody, ResponseBody, Url, Host, UserAgent, Flavor,
  StatusText, HostName, NetHostName, NetTransport, NetHostIP, NetPeerIP, NetPeerPort, NetHostPort,
  NetProtocolName, NetProtocolVersion,
};

// Several names can share a field: "net.peer.ip" and "net.sock.peer.addr" both fill NetPeerIP, and
// for text fields the later one in the span wins. The keys are views of string literals, so they
// stay valid for the whole run; a key built at run time would dangle.
const std::unordered_map<std::string_view, Field>& FieldTable() {
  static const std::unordered_map<std::string_view, Field> table = {
      {"http.method", Field::Method},
      {"http.target", Field::Target},
      {"http.scheme", Field::Scheme},
      {"http.route", Field::Route},
      {"http.status_code", Field::StatusCode},
      {"http.response.status_code", Field::StatusCode},
      {"http.request.body", Field::RequestBody},
      {"http.response.body", Field::ResponseBody},
      {"http.url", Field::Url},
      {"http.host", Field::Host},
      {"http.user_agent", Field::UserAgent},
      {"http.flavor", Field::Flavor},
      {"http.status_text", Field::StatusText},
      {"host.name", Field::HostName},
      {"net.host.name", Field::NetHostName},
      {"net.transport", Field::NetTransport},
      {"net.host.ip", Field::NetHostIP},
      {"net.sock.host.addr", Field::NetHostIP},
      {"net.peer.ip", Field::NetPeerIP},
      {"net.sock.peer.addr", Field::NetPeerIP},
      {"net.peer.port", Field::NetPeerPort},
      {"net.sock.peer.port", Field::NetPeerPort},
      {"net.host.port", Field::NetHostPort},
      {"net.sock.host.port", Field::NetHostPort},
      {"net.protocol.name", Field::NetProtocolName},
      {"net.protocol.version", Field::NetProtocolVersion},
  };
  return table;
}

// The value as a text field reads it: texts and bytes as they are, a
// value with nothing set as "<unknown>", any other kind as "".
std::string TextOf(const common::KeyValue& kv) {
  // A missing value and a value with nothing set read the same.
  if (!kv.has_value()) return std::string(kUnknown);
  const auto& v = kv.value();
  switch (v.value_case()) {
    case common::AnyValue::kStringValue: return v.string_value();
    case common::AnyValue::kBytesValue: return v.bytes_value();
    case common::AnyValue::VALUE_NOT_SET: return std::string(kUnknown);
    default: return {};
  }
}

// Truncated toward zero; NaN gives 0 and values beyond the 64-bit range
// the range's end.
int64_t TruncateDouble(double d) {
  // Must come first: each comparison with NaN is false, so NaN would fall through to the cast,
  // which is undefined for it.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, so >= is the
  // right test. The lower limit, -2^63, is exact and does fit.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Reads integers and doubles; any other kind counts as 0, so a status sent as the text "200" gives
// 0.
int64_t NumberOf(const common::KeyValue& kv) {
  if (!kv.has_value()) return 0;
  const auto& v = kv.value();
  if (v.value_case() == common::AnyValue::kIntValue) return v.int_value();
  if (v.value_case() == common::AnyValue::kDoubleValue) return TruncateDouble(v.double_value());
  return 0;
}

// substr stops at the end of a shorter text, which then compares unequal instead of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A port as the record keeps it: 0 for what no port can be.
uint32_t PortOf(int64_t v) { return v >= 0 && v <= 65535 ? static_cast<uint32_t>(v) : 0; }

// Writes " name:value"; `first` leaves out the leading space for the field right after the opening
// brace.
void AppendField(std::string& out, const char* name, const auto& value, bool first = false) {
  if (!first) out.push_back(' ');
  out.append(name);
  out.push_back(':');
  text::AppendText(out, value);
}

// Writes the headers in key order, as in " RequestHeaders:map[accept:a host:b]". Each value goes
// through the mask together with its name, so the mask can depend on the header.
void AppendMap(std::string& out, const char* name, const std::map<std::string, std::string>& m) {
  out.push_back(' ');
  out.append(name);
  out.append(":map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).push_back(':');
    out.append(MaskHeaderValue(k, v));
  }
  out.push_back(']');
}

}  // namespace

// Copies a value of any kind, going down into lists and maps by calling itself. A null pointer and
// a value with nothing set both keep the default kind and get the text "<unknown>".
AttributeValue formatAttributeValue(const common::AnyValue* value) {
  AttributeValue out;
  if (!value) {
    out.text = kUnknown;
    return out;
  }
  switch (value->value_case()) {
    case common::AnyValue::kStringValue:
      out.kind = AttributeValue::Kind::Text;
      out.text = value->string_value();
      break;
    case common::AnyValue::kBytesValue:
      out.kind = AttributeValue::Kind::Text;
      out.text = value->bytes_value();
      break;
    case common::AnyValue::kBoolValue:
      out.kind = AttributeValue::Kind::Bool;
      out.b = value->bool_value();
      break;
    case common::AnyValue::kIntValue:
      out.kind = AttributeValue::Kind::Int;
      out.i = value->int_value();
      break;
    case common::AnyValue::kDoubleValue:
      out.kind = AttributeValue::Kind::Double;
      out.d = value->double_value();
      break;
    case common::AnyValue::kArrayValue:
      out.kind = AttributeValue::Kind::List;
      // Elements with nothing set stay in the list as "<unknown>", so the positions of the others
      // do not shift.
      for (const auto& el : value->array_value().values()) out.list.push_back(formatAttributeValue(&el));
      break;
    case common::AnyValue::kKvlistValue: {
      out.kind = AttributeValue::Kind::Map;
      // Going through a map sorts the keys and lets the last of equal keys win: b=1, a=2, b=3
      // comes out as a=2, b=3.
      std::map<std::string, AttributeValue> m;
      for (const auto& kv : value->kvlist_value().values()) {
        m[kv.key()] = formatAttributeValue(kv.has_value() ? &kv.value() : nullptr);
      }
      for (auto& [k, v] : m) out.map.emplace_back(k, std::move(v));
      break;
    }
    case common::AnyValue::VALUE_NOT_SET:
      out.text = kUnknown;
      break;
  }
  return out;
}

// Lists are written as "[1 2]" and maps as "map[a:1 b:2]", nested to any depth. The unnamed bool
// is not used.
void AppendText(std::string& out, const AttributeValue& v, bool) {
  switch (v.kind) {
    case AttributeValue::Kind::Text:
    case AttributeValue::Kind::Unknown: out.append(v.text); break;
    case AttributeValue::Kind::Bool: text::AppendText(out, v.b); break;
    case AttributeValue::Kind::Int: text::AppendText(out, v.i); break;
    case AttributeValue::Kind::Double: text::AppendFloat(out, v.d); break;
    case AttributeValue::Kind::List: {
      out.push_back('[');
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out.push_back(' ');
        AppendText(out, v.list[i]);
      }
      out.push_back(']');
      break;
    }
    case AttributeValue::Kind::Map: {
      out.append("map[");
      for (size_t i = 0; i < v.map.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(v.map[i].first).push_back(':');
        AppendText(out, v.map[i].second);
      }
      out.push_back(']');
      break;
    }
  }
}

// Writes the event as one line in braces. URLs, the route, bodies, the host, the user agent, the
// status text and headers pass through a mask first; the other fields are written as they are. A
// new field that can carry a client's data needs a mask here too.
void AppendText(std::string& out, const HttpTraceEvent& ev, bool) {
  out.push_back('{');
  AppendField(out, "StartTimeUnixMillis", ev.StartTimeUnixMillis, true);
  AppendField(out, "EndTimeUnixMillis", ev.EndTimeUnixMillis);
  AppendField(out, "SpanID", ev.SpanID);
  AppendField(out, "SensorInstanceName", ev.SensorInstanceName);
  AppendField(out, "HTTPMethod", ev.HTTPMethod);
  AppendField(out, "HTTPTarget", MaskUrl(ev.HTTPTarget));
  AppendField(out, "HTTPScheme", ev.HTTPScheme);
  AppendField(out, "HTTPRoute", MaskText(ev.HTTPRoute));
  AppendField(out, "HTTPStatusCode", ev.HTTPStatusCode);
  AppendField(out, "HTTPRequestBody", MaskBody(ev.HTTPRequestBody));
  AppendField(out, "HTTPResponseBody", MaskBody(ev.HTTPResponseBody));
  AppendField(out, "HTTPUrl", MaskUrl(ev.HTTPUrl));
  AppendField(out, "HTTPHost", MaskText(ev.HTTPHost));
  AppendField(out, "HTTPUserAgent", MaskText(ev.HTTPUserAgent));
  AppendField(out, "HTTPFlavor", ev.HTTPFlavor);
  AppendField(out, "HTTPStatusText", MaskText(ev.HTTPStatusText));
  AppendField(out, "HostName", ev.HostName);
  AppendField(out, "NetHostName", ev.NetHostName);
  AppendField(out, "NetTransport", ev.NetTransport);
  AppendField(out, "NetHostIP", ev.NetHostIP);
  AppendField(out, "NetPeerIP", ev.NetPeerIP);
  AppendField(out, "NetPeerPort", ev.NetPeerPort);
  AppendField(out, "NetHostPort", ev.NetHostPort);
  AppendField(out, "NetProtocolName", ev.NetProtocolName);
  AppendField(out, "NetProtocolVersion", ev.NetProtocolVersion);
  AppendMap(out, "RequestHeaders", ev.RequestHeaders);
  AppendMap(out, "ResponseHeaders", ev.ResponseHeaders);
  out.push_back('}');
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would turn negative
  // and index before the digits. 0xAF gives "af", so eight bytes give 16 digits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Walks the attributes once, in the span's order. A later attribute overwrites an earlier one for
// the same field, except for the status code.
HttpTraceEvent ParseSpanToHttpTraceEvent(const opentelemetry::proto::trace::v1::Span& span) {
  HttpTraceEvent ev;
  // Nanoseconds become whole milliseconds by dropping the rest: 1700000000123456789 gives
  // 1700000000123. Dividing before the cast also brings any unsigned 64-bit value into the signed
  // range.
  ev.StartTimeUnixMillis = static_cast<int64_t>(span.start_time_unix_nano() / 1000000);
  ev.EndTimeUnixMillis = static_cast<int64_t>(span.end_time_unix_nano() / 1000000);
  ev.SpanID = HexBytes(span.span_id());
  constexpr std::string_view kReqHeader = "http.request.header.";
  constexpr std::string_view kRespHeader = "http.response.header.";
  const auto& table = FieldTable();
  for (const auto& kv : span.attributes()) {
    const std::string& key = kv.key();
    auto it = table.find(key);
    if (it == table.end()) {
      if (StartsWith(key, kReqHeader)) {
        // The rest of the key is the header's name, in lower case: "http.request.header.Accept" is
        // stored as "accept". Names that differ only in case therefore share one entry, and the
        // last value stays.
        ev.RequestHeaders[settings::ToLower(std::string_view(key).substr(kReqHeader.size()))] = TextOf(kv);
      } else if (StartsWith(key, kRespHeader)) {
        ev.ResponseHeaders[settings::ToLower(std::string_view(key).substr(kRespHeader.size()))] = TextOf(kv);
      }
      // A key that is neither in the table nor under a header prefix is dropped.
      continue;
    }
    switch (it->second) {
      case Field::Method: ev.HTTPMethod = TextOf(kv); break;
      case Field::Target: ev.HTTPTarget = TextOf(kv); break;
      case Field::Scheme: ev.HTTPScheme = TextOf(kv); break;
      case Field::Route: ev.HTTPRoute = TextOf(kv); break;
      case Field::StatusCode:
        // The first status above 0 wins, whichever of its two names brings it: 0, 200, 500 in that
        // order gives 200.
        if (ev.HTTPStatusCode <= 0) ev.HTTPStatusCode = NumberOf(kv);
        break;
      case Field::RequestBody: ev.HTTPRequestBody = TextOf(kv); break;
      case Field::ResponseBody: ev.HTTPResponseBody = TextOf(kv); break;
      case Field::Url: ev.HTTPUrl = TextOf(kv); break;
      case Field::Host: ev.HTTPHost = TextOf(kv); break;
      case Field::UserAgent: ev.HTTPUserAgent = TextOf(kv); break;
      case Field::Flavor: ev.HTTPFlavor = TextOf(kv); break;
      case Field::StatusText: ev.HTTPStatusText = TextOf(kv); break;
      case Field::HostName: ev.HostName = TextOf(kv); break;
      case Field::NetHostName: ev.NetHostName = TextOf(kv); break;
      case Field::NetTransport: ev.NetTransport = TextOf(kv); break;
      case Field::NetHostIP: ev.NetHostIP = TextOf(kv); break;
      case Field::NetPeerIP: ev.NetPeerIP = TextOf(kv); break;
      case Field::NetPeerPort: ev.NetPeerPort = NumberOf(kv); break;
      case Field::NetHostPort: ev.NetHostPort = NumberOf(kv); break;
      case Field::NetProtocolName: ev.NetProtocolName = TextOf(kv); break;
      case Field::NetProtocolVersion: ev.NetProtocolVersion = TextOf(kv); break;
    }
  }
  // A status of 0 or below stands for none: keep reading later attributes.
  if (ev.HTTPStatusCode < 0) ev.HTTPStatusCode = 0;
  return ev;
}

// Joins name and instance: "shop" and "7" give "shop:7", the name alone gives "shop", and an
// instance alone gives ":7". "service.instance.id" and "process.pid" fill the same slot, so the
// later of the two in the resource wins.
std::string SensorInstanceName(const opentelemetry::proto::resource::v1::Resource* resource) {
  if (!resource) return {};
  std::string service;
  std::string instance;
  for (const auto& kv : resource->attributes()) {
    const std::string& key = kv.key();
    if (key != "service.name" && key != "service.instance.id" && key != "process.pid") continue;
    std::string v;
    // Uses the full formatter because a pid is usually a number: 4711 becomes "4711", where TextOf
    // would give "".
    AppendText(v, formatAttributeValue(kv.has_value() ? &kv.value() : nullptr));
    (key == "service.name" ? service : instance) = std::move(v);
  }
  if (!instance.empty()) service += ":" + instance;
  return service;
}

// Builds a record that holds both the request and the response of one span. Null comes back only
// for an event without a target, with the reason in `error`, which must not be null in that case.
NormalizedMsgPtr normalize_src_otlp_trace(const HttpTraceEvent* ev, std::string* error) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  rec->SensorType = "otlp";
  rec->SensorCap = "nohb";
  if (!ev) {
    // A null event is counted but still gives a record, with just its source and sensor fields
    // filled in here; it returns before the request and response are marked valid.
    Inc(TrafficStats.OtlpTraceNilEvent);
    return rec;
  }
  // The record has no Id yet, so the log lines up to the addresses pass null in its place.
  if (log::Enabled(log::Level::Trace)) LTracef(nullptr, "OTLP trace event: %+v", *ev);
  rec->SessionStats.StartTime = MillisToTime(ev->StartTimeUnixMillis);
  const auto d = MillisBetween(ev->StartTimeUnixMillis, ev->EndTimeUnixMillis);
  // A span gives only a start and an end, so the first and the last byte sent downstream share the
  // same duration.
  rec->SessionStats.TimeToFirstDownstreamTxByte = d;
  rec->SessionStats.TimeToLastDownstreamTxByte = d;
  if (log::Enabled(log::Level::Trace)) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Splits the duration in the log: 1234 ms is 1 second and 234000000 nanoseconds.
    LTrace(nullptr, "DurationMs: ", ms, " Seconds: ", ms / 1000, " Nanos: ", (ms % 1000) * 1000000);
  }

  rec->Src_info.RemoteAddress = ev->NetPeerIP;
  // The span names one peer and one host, so both legs get the same addresses. PortOf turns a port
  // such as 70000 into 0.
  for (l3l4Headers* l : {&rec->DownstreamL3L4, &rec->UpstreamL3L4}) {
    l->SourceIP = ev->NetPeerIP;
    l->SourcePort = PortOf(ev->NetPeerPort);
    l->DestIP = ev->NetHostIP;
    l->DestPort = PortOf(ev->NetHostPort);
  }
  rec->L7Protocol = ev->HTTPFlavor;
  rec->HTTPReq.Method = ev->HTTPMethod;
  // The span id becomes the record's Id and, further down, the X-Request-Id of both request and
  // response, so the two halves carry the same id.
  rec->Id = ev->SpanID;
  if (log::Enabled(log::Level::Trace)) {
    LTrace(rec, "PeerIP: ", ev->NetPeerIP, " HostIP: ", ev->NetHostIP);
    LTrace(rec, "DownStream DestIP: ", rec->DownstreamL3L4.DestIP, " SourceIP: ", rec->DownstreamL3L4.SourceIP);
    LTrace(rec, "UpStream DestIP: ", rec->UpstreamL3L4.DestIP, " SourceIP: ", rec->UpstreamL3L4.SourceIP);
  }

  // Only HTTPTarget gives the request's URL. An event that has just HTTPUrl is counted as empty
  // and refused here.
  if (ev->HTTPTarget.empty()) {
    Inc(TrafficStats.OtlpTraceEmptyUrl);
    *error = "Empty URL";
    return nullptr;
  }
  auto [url, raw, query] = NormalizeAndParseURL(ev->HTTPTarget);
  rec->HTTPReq.Url = std::move(url);
  rec->HTTPReq.RawUri = std::move(raw);
  rec->HTTPReq.Query = std::move(query);
  // Reads the path back from the record, since `raw` has been moved from by now.
  rec->HTTPReq.Uri = NormalizeUri(rec->HTTPReq.RawUri);

  for (const auto& [name, value] : ev->RequestHeaders) rec->HTTPReq.Headers[name].push_back(value);
  // Set after the loop and by assignment, so the span id replaces what the loop may have stored
  // under this key.
  rec->HTTPReq.Headers["X-Request-Id"] = {ev->SpanID};
  // Both lengths come from the body held in the event, not from a length header.
  rec->HTTPReq.ContentLength = ev->HTTPRequestBody.size();
  if (!ev->HTTPRequestBody.empty()) {
    rec->HTTPReq.BodyLength = static_cast<int64_t>(ev->HTTPRequestBody.size());
    rec->HTTPReq.Body = ev->HTTPRequestBody;
  }
  // A span covers the whole exchange, so both halves are marked valid, even with no status or
  // bodies.
  rec->ValidHTTPReq = true;
  rec->ValidHTTPResp = true;

  for (const auto& [name, value] : ev->ResponseHeaders) rec->HTTPResp.Headers[name].push_back(value);
  // These three describe the sensor and the span, and are assigned after the copy so that they win
  // over an entry with the same key.
  rec->HTTPResp.Headers["X-Qz-Sensor-Hostname"] = {ev->NetHostName};
  rec->HTTPResp.Headers["X-Qz-Sensor-Instance"] = {ev->SensorInstanceName};
  rec->HTTPResp.Headers["X-Request-Id"] = {ev->SpanID};
  // The parser already turns negatives into 0, but this function accepts any event, and a negative
  // cast to unsigned would become a huge code.
  rec->HTTPResp.ResponseCode = ev->HTTPStatusCode > 0 ? static_cast<uint64_t>(ev->HTTPStatusCode) : 0;
  rec->HTTPResp.ResponseCodeDetails.clear();
  // Unlike the request's length, this one is written for an empty body too, as 0.
  rec->HTTPResp.BodyLength = static_cast<int64_t>(ev->HTTPResponseBody.size());
  if (!ev->HTTPResponseBody.empty()) rec->HTTPResp.Body = ev->HTTPResponseBody;

  // The dump is an argument and would be built before the call, so the check spares that work when
  // trace logging is off.
  if (log::Enabled(log::Level::Trace)) LTrace(rec, "OTLP trace normalized msg: ", TraceDumpJSON(*rec));
  return rec;
}

}  // namespace dorrik
