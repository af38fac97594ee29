/*
 * Turns one LEEF datagram into a normalized HTTP transaction record and passes it to the pipeline.
 * The header is cut at its first five bars, the remainder is split into a name/value map, and the
 * record is filled from that map with defaults for missing values. The header and the map are
 * views into the datagram, which must stay alive until the record holds its own strings. A bad
 * header, an empty method or a URL without a path gives a null record and an error text, which the
 * handler logs and counts.
 */
#include "intake/syslog/leef_handler.h"

#include <ctime>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "core/time/time_text.h"
#include "intake/kong/kong_normalize.h"
#include "intake/syslog/log_record.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik::syslog {
namespace {

using AttrMap = std::map<std::string_view, std::string_view>;

std::string_view Get(const AttrMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : it->second;
}

// Zero-based month for a three-letter English name in any letter case, or -1: "JAN" gives 0 and
// "Dec" gives 11. The caller adds 1 before using the calendar functions.
int MonthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return -1;
  std::string lower = settings::ToLower(m);
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i]) return i;
  return -1;
}

// "Mon D YYYY hh:mm:ss" with `gap` spaces before the day.
std::optional<std::chrono::system_clock::time_point> ParseDevTimeForm(std::string_view t, int gap) {
  // `t` is consumed from the left: month, exactly `gap` spaces, day, then a tail of fixed width.
  // Any mismatch gives nullopt, so the caller can try another form.
  if (t.size() < 4) return std::nullopt;
  int month = MonthIndex(t.substr(0, 3));
  if (month < 0) return std::nullopt;
  t.remove_prefix(3);
  for (int i = 0; i < gap; ++i) {
    if (t.empty() || t[0] != ' ') return std::nullopt;
    t.remove_prefix(1);
  }
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  // An extra space before the day puts the next space at position 0 and is refused here. That is
  // how "Jan  5 ..." fails with a gap of 1 and goes on to the attempt with 2.
  if ((sp != 1 && sp != 2) || !ReadDigits(t, 0, sp, day)) return std::nullopt;
  t.remove_prefix(sp + 1);
  // The tail must look like "2024 10:00:00", 13 characters with the space at 4 and the colons at 7
  // and 10. The length is tested first so that the fixed indexes stay in range.
  if (t.size() != 13 || t[4] != ' ' || t[7] != ':' || t[10] != ':') return std::nullopt;
  if (!ReadDigits(t, 0, 4, year) || !ReadDigits(t, 5, 2, hh) || !ReadDigits(t, 8, 2, mm) || !ReadDigits(t, 11, 2, ss))
    return std::nullopt;
  // The day limit depends on the year, so "Feb 29 2023" is refused while the same day in 2024
  // passes. A leap second written as 60 is refused too.
  if (day < 1 || day > DaysInMonth(year, month + 1) || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return std::chrono::system_clock::from_time_t(UtcSeconds(year, month + 1, day, hh, mm, ss));
}

}  // namespace

std::optional<LEEFHeader> parseLEEFHeader(std::string_view datagram, std::string* error) {
  if (!datagram.starts_with("LEEF:")) {
    *error = "LEEF: missing LEEF: prefix";
    return std::nullopt;
  }
  std::string_view pieces[6];
  size_t n = 0, start = 0;
  // Stops after five bars so that later ones stay in the attributes. With fewer bars n shows how
  // many sections there were: "LEEF:1.0|a|b|c" gives three pieces here and one below, so 4.
  while (n < 5) {
    size_t bar = datagram.find('|', start);
    if (bar == std::string_view::npos) break;
    pieces[n++] = datagram.substr(start, bar - start);
    start = bar + 1;
  }
  pieces[n++] = datagram.substr(start);
  if (n < 6) {
    *error = "LEEF: malformed header, expected 6 pipe-delimited sections, got " + std::to_string(n);
    return std::nullopt;
  }
  // Pieces 0 and 3, the LEEF version and the product version, are not kept.
  return LEEFHeader{pieces[1], pieces[2], pieces[4], pieces[5]};
}

std::map<std::string_view, std::string_view> parseLEEFAttributes(std::string_view text) {
  AttrMap out;
  bool doubled = text.find("  ") != std::string_view::npos;
  std::string_view sep = doubled ? std::string_view("  ") : std::string_view("\t");
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    // Trimming absorbs uneven padding: in "a=1   b=2" the split takes two of the three spaces and
    // the third is removed here.
    std::string_view piece = settings::TrimSpace(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // Pieces without "=" or with nothing before it, such as "noeq" and "=z", are dropped
      // silently.
      if (eq != std::string_view::npos && eq > 0) {
        std::string_view name = settings::TrimSpace(piece.substr(0, eq));
        // The name is trimmed again because "c = 2" leaves "c " before the sign. The value keeps
        // its leading space, " 2".
        if (!name.empty()) out.insert_or_assign(name, piece.substr(eq + 1));
      }
    }
    if (end == std::string_view::npos) break;
    // After a trailing separator start equals the text size, which substr accepts; the last piece
    // is then empty and ignored.
    start = end + sep.size();
  }
  return out;
}

std::chrono::system_clock::time_point parseLEEFDevTime(std::string_view text) {
  std::string_view t = settings::TrimSpace(text);
  if (t.empty()) return std::chrono::system_clock::now();
  if (auto tp = ParseDevTimeForm(t, 1)) return *tp;
  if (auto tp = ParseDevTimeForm(t, 2)) return *tp;
  LError(nullptr, "LEEF: failed to parse devTime '", t,
         "': not of the form \"Jan 2 2006 15:04:05\", using the current time");
  return std::chrono::system_clock::now();
}

std::string leefServiceToL7Protocol(std::string_view) { return "HTTP11"; }

NormalizedMsgPtr parseLEEFAndNormalize(std::string_view datagram, std::string* error) {
  auto header = parseLEEFHeader(datagram, error);
  // parseLEEFHeader has already written the error text.
  if (!header) return nullptr;
  AttrMap m = parseLEEFAttributes(header->attributes);
  LTrace(nullptr, "LEEF: Parsing message with ", m.size(), " attributes, vendor=", header->vendor,
         " product=", header->product);
  auto rec = NewLogRecord(std::string(header->vendor) + " " + std::string(header->product) + " LEEF");
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  auto& l4 = rec->DownstreamL3L4;

  // The id is messageID, then the header's event id, then the shared counter, whichever is first
  // non-empty.
  std::string_view id = Get(m, "messageID");
  if (id.empty()) id = header->event_id;
  rec->Id = id.empty() ? NextMsgId() : std::string(id);
  // Without devTime the StartTime set by NewLogRecord, the moment of parsing, stays.
  if (auto v = Get(m, "devTime"); !v.empty()) rec->SessionStats.StartTime = parseLEEFDevTime(v);
  std::string_view service = Get(m, "service");
  rec->L7Protocol = service.empty() ? "HTTP11" : leefServiceToL7Protocol(service);
  // Another protocol is only logged; the record is kept and still says TCP. A missing proto logs
  // nothing.
  if (std::string proto = settings::ToLower(Get(m, "proto")); !proto.empty() && proto != "tcp")
    LError(rec, "LEEF: unexpected proto value: '", proto, "', defaulting to TCP");
  l4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  std::string_view src = Get(m, "src"), dst = Get(m, "dst");
  SetClientAddress(*rec, src.empty() ? "127.0.0.1" : src);
  l4.DestIP = dst.empty() ? "127.0.0.1" : std::string(dst);
  l4.SourcePort = ParsePort(Get(m, "srcPort"));
  l4.DestPort = ParsePort(Get(m, "dstPort"));

  rq.Method = ToUpper(Get(m, "requestMethod"));
  if (rq.Method.empty()) {
    Inc(TrafficStats.LEEFLogEmptyMethod);
    *error = "LEEF: empty requestMethod";
    return nullptr;
  }
  std::string_view url = Get(m, "url");
  if (url.empty()) {
    Inc(TrafficStats.LEEFLogEmptyUrl);
    *error = "LEEF: empty url";
    return nullptr;
  }
  // Catches a non-empty url without a path, such as "?b=1".
  if (!SetRequestTarget(*rec, url)) {
    Inc(TrafficStats.LEEFLogEmptyUrl);
    *error = "LEEF: empty url after normalization";
    return nullptr;
  }
  std::string_view domain = Get(m, "domain");
  // The fallback is built from DestIP and DestPort, so this must stay below their assignment.
  SetHeader(rq.Headers, "Host", EmptyOrNone(domain) ? DestinationHost(*rec) : std::string(domain));
  if (auto v = Get(m, "httpAgent"); !EmptyOrNone(v)) SetHeader(rq.Headers, "User-Agent", v);
  rq.ContentLength = ParseCount(Get(m, "srcBytes"));
  rs.ResponseCode = ParseCount(Get(m, "httpResponseCode"));
  // A missing or unreadable code was parsed as 0 and is reported as 200.
  if (rs.ResponseCode == 0) rs.ResponseCode = 200;
  if (auto v = Get(m, "processStatus"); !EmptyOrNone(v)) rs.ResponseCodeDetails = std::string(v);
  rs.ContentLength = ParseCount(Get(m, "dstBytes"));
  SetHeader(rs.Headers, "Content-Type", "unknown");
  MarkBodiesPartial(*rec);
  // A duration is left out only when it is empty or exactly "0"; other text is stored as written.
  if (auto v = Get(m, "httpRequestDuration"); !v.empty() && v != "0")
    SetHeader(rq.Headers, "X-Fortinet-Request-Time", v);
  if (auto v = Get(m, "httpResponseDuration"); !v.empty() && v != "0")
    SetHeader(rs.Headers, "X-Fortinet-Response-Time", v);
  if (auto v = Get(m, "policy"); !EmptyOrNone(v)) SetHeader(rq.Headers, "X-Fortinet-Policy", v);
  // The pool goes into the request under its own header and into the response as the sensor
  // instance. deviceID below is doubled the same way for the sensor host name.
  if (auto v = Get(m, "serverPool"); !EmptyOrNone(v)) {
    SetHeader(rq.Headers, "X-Fortinet-Server-Pool", v);
    SetHeader(rs.Headers, "X-Qz-Sensor-Instance", v);
  }
  if (auto v = Get(m, "deviceID"); !EmptyOrNone(v)) {
    SetHeader(rq.Headers, "X-Fortinet-Device-Id", v);
    SetHeader(rs.Headers, "X-Qz-Sensor-Hostname", v);
  }
  if (auto v = Get(m, "originalSrc"); !EmptyOrNone(v)) SetHeader(rq.Headers, "X-Fortinet-Original-Src", v);
  LTrace(rec, "LEEF: Normalized message: ", RecordText(*rec));
  return rec;
}

void handleLEEFMessage(std::string_view datagram, const Sender& sender) {
  guard::ExceptionHandler("LEEF_HANDLER", ExceptionStats.ACL, [&] {
    // Both counters rise before parsing, so they include datagrams that fail.
    Inc(TrafficStats.LEEFLogMessages);
    Inc(TrafficStats.DownstreamReqMessages);
    std::string err;
    auto rec = parseLEEFAndNormalize(datagram, &err);
    if (!rec) {
      LError(nullptr, "LEEF: Failed to parse and normalize message: ", err, " from ", sender);
      Inc(TrafficStats.LEEFLogParseFailed);
      return;
    }
    LTrace(rec, "LEEF: Received and normalized message from ", sender);
    // Ownership passes to the pipeline here, so `rec` must not be used afterwards.
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

}  // namespace dorrik::syslog
