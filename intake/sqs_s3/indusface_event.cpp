/*
 * Decodes S3 notices and Indusface events from JSON and turns an event into a merged record for
 * the pipeline. The decoders share ReadFields, which takes a table of known keys with the places
 * their values go, so a key is added by extending a table. handleIndusfaceMessage takes a decoded
 * event, has parseIndusfaceAndNormalize build the record and hands it on. Wrong types in the
 * notice or event fail the decoding, but unreadable header texts and dates do not: headers are
 * left out and the time falls back to now.
 */
#include "intake/sqs_s3/indusface_event.h"

#include <charconv>
#include <ctime>

#include <boost/json.hpp>

#include "core/guard/exception_handler.h"
#include "core/json/typed_json.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "core/time/millis.h"
#include "core/time/time_text.h"
#include "intake/kong/kong_normalize.h"
#include "intake/syslog/log_record.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik::sqs_s3 {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "a string";
    case json::kind::bool_: return "a boolean";
    case json::kind::array: return "a list";
    case json::kind::object: return "an object";
    case json::kind::null: return "null";
    // Covers the signed, unsigned and floating kinds, which Boost.JSON keeps apart.
    default: return "a number";
  }
}

// One known key: where its value goes and which JSON type it must have.
struct Field {
  // Exactly one of the two pointers must be set. ReadFields takes text when it is there and
  // otherwise writes through integer without a check.
  std::string_view name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
};

// Reads the object's members into the fields (the typed-log rules of
// core/json/typed_json.h); a member of a known name and the wrong type
// fails the whole object.
bool ReadFields(const json::object& o, const std::vector<Field>& fields, std::string_view type, std::string& error) {
  // Keeps the order of fields, because the callback gets an index into names and uses it on
  // fields.
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return ReadKnownMembers(o, names, [&](size_t i, std::string_view, const json::value& v) {
    const Field& f = fields[i];
    if (f.text ? ReadJsonText(v, *f.text) : ReadJsonInt64(v, *f.integer)) return true;
    // A text in websiteId, for example, gives "event.websiteId is a string, not a signed 64-bit
    // whole number".
    error = std::string(type) + "." + std::string(f.name) + " is " + KindName(v) + ", not " +
            (f.text ? "a string" : "a signed 64-bit whole number");
    return false;
  });
}

// The table points into e, so e must stay in place while it is used. Integer keys need the nullptr
// in the second position; without it the pointer would land in text and not compile.
std::vector<Field> EventFields(indusfaceEvent& e) {
  return {{"domain", &e.domain},
          {"websiteId", nullptr, &e.websiteId},
          {"client", &e.client},
          {"method", &e.method},
          {"uri", &e.uri},
          {"date", &e.date},
          {"inputByte", nullptr, &e.inputByte},
          {"outputByte", nullptr, &e.outputByte},
          {"timeTaken", nullptr, &e.timeTaken},
          {"responseCode", nullptr, &e.responseCode},
          {"requestHeader", &e.requestHeader},
          {"responseHeader", &e.responseHeader},
          {"uniqueId", &e.uniqueId},
          {"tlsVersion", &e.tlsVersion},
          {"protocol", &e.protocol},
          {"country", &e.country},
          {"deployment", &e.deployment},
          {"saasBlock", &e.saasBlock},
          {"saasMachine", &e.saasMachine},
          {"alias", &e.alias},
          {"countryCode", &e.countryCode},
          {"sid", &e.sid},
          {"sidValue", &e.sidValue},
          {"userAgent", &e.userAgent},
          {"parsedTimeStamp", &e.parsedTimeStamp},
          {"bot", nullptr, &e.bot},
          {"botScore", nullptr, &e.botScore},
          {"apiId", &e.apiId},
          {"host", &e.host}};
}

bool ParseJson(std::string_view text, json::value& out, std::string& error) {
  // The prefix separates broken JSON from JSON of the wrong shape, whose messages name the place.
  if (ParseTypedJson(text, out, error)) return true;
  error = "invalid JSON: " + error;
  return false;
}

bool ObjectOrNull(const json::value* v, std::string_view what, std::string& error) {
  // Success also covers a missing member and null, so callers must still check for an object
  // before calling as_object.
  if (!v || v->is_null() || v->is_object()) return true;
  error = std::string(what) + " is " + KindName(*v) + ", not an object";
  return false;
}

// "YYYY-MM-DD<sep>hh:mm:ss" at the start of `t`, as UTC seconds.
bool ReadDateTime(std::string_view t, char sep, std::time_t& out) {
  int y, mo, d, h, mi, s;
  // The length test comes first, as it makes the fixed positions below readable. Text after the 19
  // characters is not looked at; that is left to the callers.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != sep || t[13] != ':' || t[16] != ':') return false;
  if (!ReadDigits(t, 0, 4, y) || !ReadDigits(t, 5, 2, mo) || !ReadDigits(t, 8, 2, d) ||
      !ReadDigits(t, 11, 2, h) || !ReadDigits(t, 14, 2, mi) || !ReadDigits(t, 17, 2, s))
    return false;
  // The month is checked before DaysInMonth is asked about it. A leap second, written as 60, is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || s > 59)
    return false;
  out = UtcSeconds(y, mo, d, h, mi, s);
  return true;
}

// Fraction digits after the point at `pos` (1 to `max` of them), as
// nanoseconds; `end` is where they stop.
bool ReadFraction(std::string_view t, size_t pos, size_t max, int64_t& nanos, size_t& end) {
  // pos is a copy, so a caller may pass the variable it was computed from as end, as ReadRfc3339
  // does. For "25" the sum is 2 * 100,000,000 + 5 * 10,000,000 = 250,000,000 ns. At the ninth
  // digit the scale is 1, so a max above 9 would add digits worth nothing.
  end = pos;
  nanos = 0;
  int64_t scale = 100'000'000;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
    if (end - pos >= max) return false;
    nanos += (t[end] - '0') * scale;
    scale /= 10;
    ++end;
  }
  // A point with no digit after it is refused.
  return end > pos;
}

Clock::time_point At(std::time_t secs, int64_t nanos) {
  // The cast drops what is finer than the system clock's own tick.
  return Clock::from_time_t(secs) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// RFC 3339: "YYYY-MM-DDThh:mm:ss", optional fraction, then "Z" or "+hh:mm".
bool ReadRfc3339(std::string_view t, bool fraction, Clock::time_point& out) {
  std::time_t secs;
  if (!ReadDateTime(t, 'T', secs)) return false;
  // The first position after the seconds; a fraction moves it on to the zone.
  size_t i = 19;
  int64_t nanos = 0;
  if (fraction && i < t.size() && t[i] == '.') {
    if (!ReadFraction(t, i + 1, 9, nanos, i)) return false;
  }
  if (i < t.size() && t[i] == 'Z') {
    // Z must be the last character.
    if (i + 1 != t.size()) return false;
  } else {
    int oh, om;
    // An offset is exactly six characters, as in "+02:00". This length test runs first, so the
    // reads after it stay inside the text.
    if (i + 6 != t.size() || (t[i] != '+' && t[i] != '-') || t[i + 3] != ':' || !ReadDigits(t, i + 1, 2, oh) ||
        !ReadDigits(t, i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    // Local time is ahead of UTC for a plus sign, so the offset is taken off: 12:00:00+02:00
    // becomes 10:00:00 UTC, and with -02:00 it becomes 14:00:00.
    secs -= (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  out = At(secs, nanos);
  return true;
}

bool ReadStartTime(std::string_view t, Clock::time_point& out) {
  // Texts with a zone are tried first; the forms below have none and are read as UTC.
  if (ReadRfc3339(t, true, out) || ReadRfc3339(t, false, out)) return true;
  std::time_t secs;
  // Nineteen characters, the point and three digits make 23: "2024-05-01T10:20:30.250" adds 250 *
  // 1,000,000 ns.
  if (t.size() == 23 && ReadDateTime(t, 'T', secs) && t[19] == '.') {
    int ms;
    if (ReadDigits(t, 20, 3, ms)) {
      out = At(secs, int64_t(ms) * 1'000'000);
      return true;
    }
  }
  if (t.size() == 19 && (ReadDateTime(t, 'T', secs) || ReadDateTime(t, ' ', secs))) {
    out = Clock::from_time_t(secs);
    return true;
  }
  return false;
}

std::string ShortestDecimal(double d) {
  char buf[400];
  // Fixed notation keeps exponents out of header values, and with no precision given the shortest
  // digits that read back the same are written: 5.0 gives "5" and 0.5 gives "0.5". The largest
  // double has 309 digits before the point, so the buffer is long enough.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, p);
}

// One element of an object's array: an event, or null for an empty one.
bool DecodeEventValue(const json::value& item, indusfaceEvent& ev, std::string& error) {
  if (item.is_object()) return ReadFields(item.as_object(), EventFields(ev), "event", error);
  // The event keeps the state the caller gave it; both callers pass a fresh one.
  if (item.is_null()) return true;
  error = std::string("an Indusface event is ") + KindName(item) + ", not an object";
  return false;
}

}  // namespace

bool DecodeIndusfaceEvents(std::string_view text, std::vector<indusfaceEvent>& out, std::string& error) {
  json::value v;
  if (!ParseJson(text, v, error)) return false;
  if (!v.is_array()) {
    error = std::string("the Indusface events are ") + KindName(v) + ", not a list";
    return v.is_null();  // null reads as an empty list
  }
  // Earlier contents go once the text is known to be a list.
  out.clear();
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    indusfaceEvent ev;
    // One bad element fails the whole list. The elements before it remain in out, so a caller must
    // not use out after a failure.
    if (!DecodeEventValue(item, ev, error)) return false;
    out.push_back(std::move(ev));
  }
  return true;
}

bool DecodeIndusfaceEvent(std::string_view text, indusfaceEvent& out, std::string& error) {
  json::value v;
  if (!ParseJson(text, v, error)) return false;
  // Starts from a fresh event, so members missing from the text do not keep values of an earlier
  // call.
  out = indusfaceEvent{};
  return DecodeEventValue(v, out, error);
}

bool DecodeS3Event(std::string_view text, std::vector<s3SQSRecord>& out, std::string& error) {
  json::value v;
  if (!ParseJson(text, v, error)) return false;
  if (v.is_null()) return true;
  if (!v.is_object()) {
    error = std::string("the S3 event notice is ") + KindName(v) + ", not an object";
    return false;
  }
  const json::value* records = FindMemberAnyCase(v.as_object(), "Records");
  // A notice without Records is valid and yields nothing, which lets the consumer delete the
  // message instead of retrying it.
  if (!records || records->is_null()) return true;
  if (!records->is_array()) {
    error = std::string("Records is ") + KindName(*records) + ", not a list";
    return false;
  }
  for (const auto& item : records->as_array()) {
    // A null item, or one without an s3 object, is still appended below, with its fields as they
    // start out here.
    s3SQSRecord r;
    if (!ObjectOrNull(&item, "Records[]", error)) return false;
    if (item.is_object()) {
      const auto& o = item.as_object();
      if (!ReadFields(o, {{"eventName", &r.EventName}}, "Records[]", error)) return false;
      const json::value* s3 = FindMemberAnyCase(o, "s3");
      if (!ObjectOrNull(s3, "Records[].s3", error)) return false;
      if (s3 && s3->is_object()) {
        const json::value* bucket = FindMemberAnyCase(s3->as_object(), "bucket");
        const json::value* object = FindMemberAnyCase(s3->as_object(), "object");
        // Full paths for the error texts, so a log line tells which level of the notice had the
        // wrong type.
        const std::string_view kBucket = "Records[].s3.bucket", kObject = "Records[].s3.object";
        // Both are checked before either is read; the reads below then need to ask just whether
        // the member is present and an object.
        if (!ObjectOrNull(bucket, kBucket, error) || !ObjectOrNull(object, kObject, error)) return false;
        if (bucket && bucket->is_object() && !ReadFields(bucket->as_object(), {{"name", &r.Bucket}}, kBucket, error))
          return false;
        if (object && object->is_object() &&
            !ReadFields(object->as_object(), {{"key", &r.Key}, {"size", nullptr, &r.Size}}, kObject, error))
          return false;
      }
    }
    out.push_back(std::move(r));
  }
  return true;
}

void indusfaceDecodeHeadersInto(std::string_view text, StringListMap& headers) {
  if (text.empty()) return;
  json::value v;
  std::string error;
  // An unreadable text adds no headers and reports nothing; the event still becomes a record.
  if (!ParseJson(text, v, error) || !v.is_object()) return;
  for (const auto& m : v.as_object()) {
    const json::value& x = m.value();
    std::string value;
    if (x.is_string()) {
      value = std::string(x.as_string());
    } else if (x.is_bool()) {
      value = x.as_bool() ? "true" : "false";
    } else if (x.is_number()) {
      value = ShortestDecimal(x.to_number<double>());
    } else {
      // Null, lists and objects are skipped. From {"Age":5,"Cached":true,"Via":null} come Age "5"
      // and Cached "true", and no Via.
      continue;
    }
    // Appends to what the map holds under this exact spelling and does not replace it.
    headers[std::string(m.key())].push_back(std::move(value));
  }
}

Clock::time_point indusfaceStartTime(const indusfaceEvent& ev) {
  // parsedTimeStamp is preferred, and date is tried when it is empty or unreadable. With neither,
  // the record gets the present time instead of being refused.
  for (const std::string* t : {&ev.parsedTimeStamp, &ev.date}) {
    Clock::time_point tp;
    if (!t->empty() && ReadStartTime(*t, tp)) return tp;
  }
  return Clock::now();
}

NormalizedMsgPtr parseIndusfaceAndNormalize(const indusfaceEvent& ev, std::string* error) {
  std::string method = syslog::ToUpper(ev.method);
  // Checked before a record is made, as is the uri. Each refusal has its counter and its text, and
  // the null return tells the caller to read the text.
  if (method.empty()) {
    Inc(TrafficStats.IndusfaceLogEmptyMethod);
    *error = "Indusface: empty method";
    return nullptr;
  }
  if (ev.uri.empty()) {
    Inc(TrafficStats.IndusfaceLogEmptyUrl);
    *error = "Indusface: empty uri";
    return nullptr;
  }
  auto rec = syslog::NewLogRecord("Indusface SQS");
  rec->L7Protocol = "HTTP11";
  // uniqueId is what gives a redelivered event the same Id again.
  rec->Id = ev.uniqueId.empty() ? NextMsgId() : ev.uniqueId;
  syslog::SetClientAddress(*rec, ev.client.empty() ? std::string_view("127.0.0.1") : std::string_view(ev.client));
  rec->DownstreamL3L4.DestIP = "127.0.0.1";
  rec->SessionStats.StartTime = indusfaceStartTime(ev);
  // Zero and negative times leave both values unset. The division drops the rest: 2500 gives 2 ms
  // and 999 gives 0 ms. The event has one duration, so it stands for the first and the last byte.
  if (ev.timeTaken > 0) {
    // Microseconds; held within what the record's nanoseconds hold.
    const auto d = NonNegativeMillis(ev.timeTaken / 1000);
    rec->SessionStats.TimeToFirstDownstreamTxByte = d;
    rec->SessionStats.TimeToLastDownstreamTxByte = d;
  }
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  rq.Method = std::move(method);
  // A uri that is not empty can still be refused here; it is counted together with the missing
  // ones.
  if (!syslog::SetRequestTarget(*rec, ev.uri)) {
    Inc(TrafficStats.IndusfaceLogEmptyUrl);
    *error = "Indusface: empty URL after normalization";
    return nullptr;
  }
  // Must run before the two fallbacks below, so that a Host or User-Agent from the event's headers
  // wins over the separate fields.
  indusfaceDecodeHeadersInto(ev.requestHeader, rq.Headers);
  if (!syslog::HasHeader(rq.Headers, "Host"))
    syslog::SetHeader(rq.Headers, "Host", ev.host.empty() ? std::string_view("unknown") : std::string_view(ev.host));
  if (!ev.userAgent.empty() && !syslog::HasHeader(rq.Headers, "User-Agent"))
    syslog::SetHeader(rq.Headers, "User-Agent", ev.userAgent);
  // The sign test protects the cast: -1 would become 18446744073709551615.
  if (ev.inputByte > 0) rq.ContentLength = static_cast<uint64_t>(ev.inputByte);
  // A code of 0 or below is recorded as 200.
  rs.ResponseCode = ev.responseCode < 1 ? 200 : ev.responseCode;
  indusfaceDecodeHeadersInto(ev.responseHeader, rs.Headers);
  if (ev.outputByte > 0) rs.ContentLength = static_cast<uint64_t>(ev.outputByte);
  // Filled in after the event's own response headers are read, so a real Content-Type is kept.
  if (!syslog::HasHeader(rs.Headers, "Content-Type")) syslog::SetHeader(rs.Headers, "Content-Type", "unknown");
  if (!ev.saasMachine.empty()) syslog::SetHeader(rs.Headers, "X-Qz-Sensor-Hostname", ev.saasMachine);
  syslog::SetHeader(rs.Headers, "X-Qz-Sensor-Instance", "S3-SQS");
  // The event fields hold byte counts but no body text, so the bodies cannot be complete.
  syslog::MarkBodiesPartial(*rec);
  LTrace(rec, "parseIndusfaceAndNormalize: Normalized message: ", syslog::RecordText(*rec));
  return rec;
}

void handleIndusfaceMessage(const indusfaceEvent& ev) {
  guard::ExceptionHandler("INDUSFACE_HANDLER", ExceptionStats.ACL, [&] {
    // Counted before the event is examined, so refused events are in both totals.
    Inc(TrafficStats.IndusfaceLogMessages);
    Inc(TrafficStats.DownstreamReqMessages);
    std::string err;
    auto rec = parseIndusfaceAndNormalize(ev, &err);
    // A refused event is logged and dropped. Nothing goes back to the caller, so the other events
    // of the object still get their turn.
    if (!rec) {
      LError(nullptr, "handleIndusfaceMessage: Failed to parse and normalize: ", err);
      return;
    }
    LTrace(rec, "handleIndusfaceMessage: Normalized log uniqueId=", ev.uniqueId);
    // Gives the record away, so the trace line that uses it has to come before.
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

}  // namespace dorrik::sqs_s3
