// OpenTelemetry server spans as traffic records.
//
// A span's attributes name the HTTP exchange it describes (method, target,
// status, peer and host addresses, header attributes). They are read into
// an `HttpTraceEvent`, which becomes one merged record (request and
// response in one) for the pipeline.
//
//   HttpTraceEvent ev = ParseSpanToHttpTraceEvent(span);
//   ev.SensorInstanceName = SensorInstanceName(resource);
//   std::string err;
//   NormalizedMsgPtr rec = normalize_src_otlp_trace(&ev, &err);  // null: err
//
// Everything here is a pure function of its input plus counters; safe on
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// An attribute value as read for logging and for the resource's names.
struct AttributeValue {
  enum class Kind { Text, Bool, Int, Double, List, Map, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;  // Text (bytes too); "<unknown>" for Unknown
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::vector<AttributeValue> list;
  std::vector<std::pair<std::string, AttributeValue>> map;  // in key order
};

// Strings and bytes read as texts, bool, int, double, arrays and kvlists
// element by element; a value with nothing set, or none at all, as the text
// "<unknown>".
AttributeValue formatAttributeValue(const opentelemetry::proto::common::v1::AnyValue* value);
// Go's "%v" form: texts unchanged, numbers in decimal, true/false, lists as
// "[a b]", maps as "map[k:v]".
void AppendText(std::string& out, const AttributeValue& v, bool with_field_names = false);

// The HTTP facts of one span.
struct HttpTraceEvent {
  int64_t StartTimeUnixMillis = 0;
  int64_t EndTimeUnixMillis = 0;
  std::string SpanID;  // lower-case hex
  std::string SensorInstanceName;
  std::string HTTPMethod;
  std::string HTTPTarget;
  std::string HTTPScheme;
  std::string HTTPRoute;
  int64_t HTTPStatusCode = 0;
  std::string HTTPRequestBody;
  std::string HTTPResponseBody;
  std::string HTTPUrl;
  std::string HTTPHost;
  std::string HTTPUserAgent;
  std::string HTTPFlavor;
  std::string HTTPStatusText;
  std::string HostName;
  std::string NetHostName;
  std::string NetTransport;
  std::string NetHostIP;
  std::string NetPeerIP;
  int64_t NetPeerPort = 0;
  int64_t NetHostPort = 0;
  std::string NetProtocolName;
  std::string NetProtocolVersion;
  std::map<std::string, std::string> RequestHeaders;   // lower-case names
  std::map<std::string, std::string> ResponseHeaders;  // lower-case names
};

// "%+v": {StartTimeUnixMillis:1 SpanID:0a1b ... RequestHeaders:map[...]}.
void AppendText(std::string& out, const HttpTraceEvent& ev, bool with_field_names);

// Reads the attribute table. A text field takes only text values (others
// give ""), a number field an integer or a double truncated toward zero
// (others give 0); the later attribute wins, except for the status code,
// which is the first "http.status_code" or "http.response.status_code"
// above 0.
HttpTraceEvent ParseSpanToHttpTraceEvent(const opentelemetry::proto::trace::v1::Span& span);

// The resource's "service.name", then ":" and its "service.instance.id" or
// "process.pid" (the later wins) when that is not empty. A null resource
// gives "".
std::string SensorInstanceName(const opentelemetry::proto::resource::v1::Resource* resource);

// Lower-case hex, two digits a byte.
std::string HexBytes(std::string_view bytes);

// One merged record of "otlp" sensor type. A null event gives a bare
// record (counted as OtlpTraceNilEvent). An event without a target gives
// null and the error "Empty URL" (counted as OtlpTraceEmptyUrl).
NormalizedMsgPtr normalize_src_otlp_trace(const HttpTraceEvent* ev, std::string* error);

}  // namespace dorrik
