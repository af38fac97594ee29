/*
 * Brings a record into its common form in place, each step reading what earlier ones left in it.
 * Canonical header maps are made first, because host attribution, logging mode, application
 * lookup, body checks and the client address all look names up there. Then come the early fill
 * (body checks, truncation, source address) and the late fill (content and query parameters), the
 * latter left out when the decryption hook answers true. The hooks are one process-wide set, read
 * without a lock, so they have to be in place before records flow.
 */
#include "record/normalize/normalize.h"

#include <time.h>

#include <charconv>
#include <cstring>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_records.h"
#include "core/time/time_text.h"
#include "record/body/content_detection.h"
#include "record/har_job.h"
#include "record/mcp/mcp.h"
#include "record/normalize/canonical.h"
#include "record/normalize/test_rewrite.h"

namespace dorrik {
namespace {

NormalizeHooks& Hooks() {
  static NormalizeHooks hooks;
  return hooks;
}

// Returns a view into the caller's text, so that text must outlive the result; input of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The canonical name is made on the stack and looked up as a view, so a
// name is built as a string only for an entry that is really added; a map
// still without entries gets room for all of them at once.
void PopulateCanonical(const StringListMap& raw, StringListMap& canonical) {
  canonical.reserve(raw.size());
  char buf[128];
  for (const auto& [name, values] : raw) {
    // Names over 128 bytes, and those the in-place form declines, take the allocating form.
    // try_emplace leaves an existing entry alone: a value set earlier by an adapter stays, and of
    // two raw spellings of one name the first visited wins.
    if (name.size() <= sizeof buf && http::CanonicalHeaderNameTo(name, buf))
      canonical.try_emplace(std::string_view(buf, name.size()), values);
    else
      canonical.try_emplace(http::CanonicalHeaderName(name), values);
  }
}

// Replaces one half's body by a short marker text, either because a header says it was already cut
// or because it exceeds the configured cap.
void Truncate(NormalizedMsgInfo& rec, bool request) {
  auto& canon = request ? rec.HTTPReq.CannonicalHeaders : rec.HTTPResp.CannonicalHeaders;
  auto& raw = request ? rec.HTTPReq.Headers : rec.HTTPResp.Headers;
  auto& body = request ? rec.HTTPReq.Body : rec.HTTPResp.Body;
  auto& length = request ? rec.HTTPReq.BodyLength : rec.HTTPResp.BodyLength;
  const char* marker = request ? "X-Qz-Req-Truncated-Body" : "X-Qz-Resp-Truncated-Body";
  const char* raw_marker = request ? "x-qz-req-truncated-body" : "x-qz-resp-truncated-body";
  const globalConfig& g = GlobalConfigForThread();
  uint64_t cap = request ? g.MaxReqPayloadSize : g.MaxRespPayloadSize;
  bool flagged = canon.count(marker) > 0;
  if (flagged) {
    // Removed from both maps, so the marker does not travel on as if it were a header of the
    // message.
    canon.erase(marker);
    raw.erase(raw_marker);
  }
  // A flagged body is replaced whatever its size; an unflagged one only above the cap, so a body
  // of exactly the cap is kept.
  if (!flagged && body.size() <= cap) return;
  // Has to come before the length is overwritten below, since the note records the original
  // length.
  NormalizeUpdateMetaData(rec, request ? "TruncatedReqbody" : "TruncatedRespbody", std::to_string(length));
  body = "[TRUNCATED]";
  // The length of "[TRUNCATED]", kept in step with the body.
  length = 11;
  if (request) {
    rec.ModuleSuggestions.RequestBodyPartial = true;
    Inc(TrafficStats.ReqBodyTrunacted);
  } else {
    rec.ModuleSuggestions.RespBodyPartial = true;
    Inc(TrafficStats.RespBodyTrunacted);
  }
}

// True only if the whole text is a number above zero that fits 64 bits: "12" and "+12" pass, while
// "", "0", "-3", "12a" and an overflowing number do not. from_chars takes no leading '+', so it is
// skipped by hand.
bool PositiveInteger(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e && v > 0;
}

// Process start on the monotonic clock, the origin of "m=" readings.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

void SetNormalizeHooks(NormalizeHooks hooks) { Hooks() = std::move(hooks); }
// Returns a copy; changes to it take effect only once it is set again.
NormalizeHooks GetNormalizeHooks() { return Hooks(); }

// Written directly rather than with printf, since every record with a
// response half gets one, and kept with one allocation. The output is that
// of the printf forms "%04d-%02d-%02d %02d:%02d:%02d", ".%09ld" (trailing
// zeros dropped), " %c%02ld%02ld %s" and " m=%c%lld.%09lld": FormatGoTime's
// text in the local zone, then the monotonic reading. The clock counts
// 64-bit nanoseconds, so years lie between 1677 and 2262 (four digits), and
// a zone's offset stays under a day (two digits of hours).
std::string MessageTimeText(const msgHeader& h) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(h.MessageTime.time_since_epoch()).count();
  const CivilTime c = ToCivil(ns, TimeZone::Local);
  // Zone abbreviations are a few letters; a longer one is still written
  // whole, past the buffer.
  constexpr size_t kAbbreviationRoom = 32;
  // The longest reading is " m=" and a sign (4), up to 24 digits as to_chars is limited below, a
  // dot and 9 digits: 38 characters.
  constexpr size_t kMonotonicRoom = 48;
  // The 2 stands for the blanks before and after the offset.
  char buf[kDateTimeRoom + kFractionRoom + kOffsetRoom + 2 + kAbbreviationRoom + kMonotonicRoom];
  char* o = WriteFraction(WriteDateTime(buf, c.tm, ' '), c.nanos);
  *o++ = ' ';
  o = WriteNumericOffset(o, c.tm.tm_gmtoff);
  *o++ = ' ';
  const std::string_view abbreviation = c.tm.tm_zone ? std::string_view(c.tm.tm_zone) : std::string_view();
  const bool fits = abbreviation.size() <= kAbbreviationRoom;
  if (fits) {
    std::memcpy(o, abbreviation.data(), abbreviation.size());
    o += abbreviation.size();
  }
  // From here o marks where the abbreviation belongs if it did not fit, and t runs on to the end
  // of the text.
  char* t = o;
  if (h.MessageMonotonic) {
    auto m = std::chrono::duration_cast<std::chrono::nanoseconds>(*h.MessageMonotonic - kProcessStart).count();
    // Negated as unsigned, since negating the smallest signed value would overflow. A reading of
    // -1500000000 ns gives 1500000000 and prints as "-1.500000000".
    unsigned long long am = m < 0 ? 0ULL - static_cast<unsigned long long>(m) : static_cast<unsigned long long>(m);
    *t++ = ' ';
    *t++ = 'm';
    *t++ = '=';
    *t++ = m < 0 ? '-' : '+';
    t = std::to_chars(t, t + 24, am / 1000000000).ptr;
    *t++ = '.';
    t = WriteDigits(t, am % 1000000000, 9);
  }
  if (fits) return std::string(buf, t);
  std::string out;
  out.reserve(static_cast<size_t>(t - buf) + abbreviation.size());
  // The long abbreviation is spliced in between the offset and the monotonic reading.
  out.append(buf, o).append(abbreviation).append(o, t);
  return out;
}

void RecordResponseTimeStamp(NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPResp) return;
  NormalizeUpdateMetaData(rec, "resp_arrival_time", MessageTimeText(rec.Msg_header));
}

void PopulateReqCanonicalHeaders(NormalizedMsgInfo& rec) {
  PopulateCanonical(rec.HTTPReq.Headers, rec.HTTPReq.CannonicalHeaders);
}

void PopulateRespCanonicalHeaders(NormalizedMsgInfo& rec) {
  PopulateCanonical(rec.HTTPResp.Headers, rec.HTTPResp.CannonicalHeaders);
}

void RecordHostFromXFH(NormalizedMsgInfo& rec) {
  const std::vector<std::string>* order = &Env.HostAttributionOrder;
  // The environment's order replaces the global one as a whole; the two are not merged.
  if (order->empty()) order = &GlobalConfigForThread().HostAttributionOrder;
  if (order->empty()) return;
  auto& canon = rec.HTTPReq.CannonicalHeaders;
  if (canon.empty()) return;
  for (const auto& name : *order) {
    // The first configured header the record carries decides; later names are not tried.
    const std::string* v = FirstValue(canon, name);
    if (!v) continue;
    // A proxy list is cut to its first element: "a.example, b.example" gives "a.example".
    std::string host(Trim(std::string_view(*v).substr(0, std::string_view(*v).find(','))));
    // The old value is saved before the next line overwrites it. Only the canonical map changes;
    // the raw headers keep the host as received.
    if (auto it = canon.find("Host"); it != canon.end()) canon["X-Qz-Original-Host"] = it->second;
    canon["Host"] = {host};
    return;
  }
}

void CheckSensorLoggingMode(NormalizedMsgInfo& rec) {
  auto apply = [](StringListMap& canon, SensorLoggingModeType& mode) {
    auto it = canon.find("X-Qz-Logging-Level");
    if (it == canon.end() || it->second.empty()) return;
    // Read before the erase, which destroys the text. The header leaves the canonical map only;
    // the raw map still has it.
    mode = GetSensorLoggingModeType(it->second.front());
    canon.erase(it);
  };
  if (rec.ValidHTTPReq) apply(rec.HTTPReq.CannonicalHeaders, rec.HTTPReq.LogType);
  if (rec.ValidHTTPResp) apply(rec.HTTPResp.CannonicalHeaders, rec.HTTPResp.LogType);
}

void IdentifyAppAndAction(NormalizedMsgInfo& rec) {
  if (ControllerMode == ControllerModeType::HarRunner) {
    // A HAR run takes the application from its job, so no rule is asked and AppAction is left as
    // it was.
    rec.IdentifiedApp = HarJobValuesNow()->app;
  } else if (!rec.HTTPReq.Uri.empty() && !rec.HTTPReq.CannonicalHeaders.empty()) {
    // Without a hook the name stays empty, which is handled like a record no rule matched.
    std::pair<std::string, ModuleAction> found{"", ModuleAction::None};
    if (Hooks().RulesFilterDetectAppAndAction) found = Hooks().RulesFilterDetectAppAndAction(rec);
    rec.IdentifiedApp = std::move(found.first);
    rec.AppAction = found.second;
    if (rec.IdentifiedApp.empty()) {
      // Nothing is discarded at this point: the record is counted and goes on with an empty
      // application name.
      if (AppDomainConfigForThread().DropUnidentifiedTraffic) {
        Inc(SaasStats.SaasSkippedUnidentifiedApp);
        LTrace(&rec, "IdentifyAppAndAction: dropping unidentified traffic (drop-unidentified-traffic=yes)");
      } else {
        rec.IdentifiedApp = GlobalConfigForThread().DefaultAppName;
      }
    }
  }
  LTrace(&rec, "IdentifiedApp:", rec.IdentifiedApp, " AppAction:", static_cast<int>(rec.AppAction));
}

void checkContentLen(NormalizedMsgInfo& rec) {
  if (rec.ValidHTTPReq) {
    const std::string* cl = FirstValue(rec.HTTPReq.CannonicalHeaders, "Content-Length");
    if (cl && PositiveInteger(*cl) && rec.HTTPReq.BodyLength < 1) {
      Inc(TrafficStats.MissingExpectedReqBody);
      NormalizeUpdateMetaData(rec, "MissingExpectedReqBody", "true");
    }
  }
  if (rec.ValidHTTPResp) {
    const std::string* cl = FirstValue(rec.HTTPResp.CannonicalHeaders, "Content-Length");
    if (cl && PositiveInteger(*cl) && rec.HTTPResp.BodyLength < 1) {
      Inc(TrafficStats.MissingExpectedRespBody);
      NormalizeUpdateMetaData(rec, "MissingExpectedRespBody", "true");
    }
  }
}

void TruncateLargePayloads(NormalizedMsgInfo& rec) {
  Truncate(rec, true);
  Truncate(rec, false);
}

std::string getXFFAddress(const NormalizedMsgInfo& rec) {
  const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, "X-Forwarded-For");
  if (!v) return {};
  return v->substr(0, v->find(','));
}

void PopulateMandatoryInfoEarly(NormalizedMsgInfo& rec) {
  TestModifyInput(rec);
  // Must precede the truncation, which sets the length to 11 and would hide an empty body that
  // came with a truncation marker.
  checkContentLen(rec);
  TruncateLargePayloads(rec);
  std::string xff = getXFFAddress(rec);
  if (!xff.empty()) rec.DownstreamL3L4.SourceIP = xff;
  // Read last, so the configured header overrides X-Forwarded-For; its value is taken whole,
  // without a cut at a comma.
  const std::string& ip_header = GlobalConfigForThread().IPHeaderName;
  if (!ip_header.empty())
    if (const std::string* v = FirstValue(rec.HTTPReq.CannonicalHeaders, ip_header)) rec.DownstreamL3L4.SourceIP = *v;
}

StringListMap ParseQueryParams(std::string_view query) {
  StringListMap out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair with a ';' is dropped entirely, not split there.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Split first and decoded after, so an escaped separator stays part of its text: "%3D=%3d"
    // gives the key "=" with the value "=".
    std::string key = QueryUnescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
    // Repeated keys collect their values in query order; a key without '=' gets an empty value.
    out[key].push_back(std::move(value));
  }
  return out;
}

void PopulateMandatoryInfoLate(NormalizedMsgInfo& rec) {
  PopulateRequestContent(rec);
  if (rec.ValidHTTPReq) rec.QueryParams = ParseQueryParams(rec.HTTPReq.Query);
  PopulateResponseContent(rec);
  processMCPDefaultApp(rec);
}

void PopulateMandatoryInfo(NormalizedMsgInfo& rec) {
  PopulateMandatoryInfoEarly(rec);
  PopulateMandatoryInfoLate(rec);
}

void NormalizeHttpInfo(NormalizedMsgInfo& rec) {
  RecordResponseTimeStamp(rec);
  PopulateReqCanonicalHeaders(rec);
  PopulateRespCanonicalHeaders(rec);
  // Runs before the application is identified, so the rules hook sees the attributed Host.
  RecordHostFromXFH(rec);
  CheckSensorLoggingMode(rec);
  IdentifyAppAndAction(rec);
  static constexpr std::string_view kMcpSuffix = "_default_mcp_server_group";
  // The size test comes first because the subtraction is unsigned and would wrap for a name
  // shorter than the suffix.
  rec.IsMCPApp = rec.IdentifiedApp.size() >= kMcpSuffix.size() &&
                 std::string_view(rec.IdentifiedApp).substr(rec.IdentifiedApp.size() - kMcpSuffix.size()) == kMcpSuffix;
  // The hook is tested before the call because calling an empty std::function throws.
  if (Hooks().DecryptionEnabled && Hooks().DecryptionEnabled()) PopulateMandatoryInfoEarly(rec);
  else PopulateMandatoryInfo(rec);
}

}  // namespace dorrik
