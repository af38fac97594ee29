/*
 * Turns a Gigamon CEF line into a record and holds the CEF helpers that other parsers share.
 * parseCEFAndNormalize skips the syslog header, matches the CEF header to reach the extension,
 * then walks its keys in one pass: KeyOf classifies each key, its value is unescaped if needed,
 * and a switch stores it. Defaults and their counters come after the walk, since keys may stand in
 * any order. Text bound for logs or errors goes through the masking functions first.
 */
#include "intake/syslog/cef_parser.h"

#include <cstdint>
#include <cstring>

#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "intake/syslog/log_record.h"

namespace dorrik::syslog {
namespace {

// All four bytes of "CEF:" must fit in this window, so the last position at which it is found is
// 196.
constexpr size_t kCEFSearchWindow = 200;

// Replaces every backslash followed by `second` by `to`, left to right;
// the bytes between backslashes move in one piece.
void ReplaceAll(std::string& s, char second, char to) {
  size_t r = s.find('\\');
  if (r == std::string::npos) return;
  // The rewrite happens in place: `w` is where the next kept byte goes and `r` the next byte to
  // read. `w` never passes `r`, so no unread byte is overwritten.
  size_t w = r;
  while (r < s.size()) {
    // In "a\=b" both start at 1; "=" is written there, r becomes 3, and the "b" moves to 2, giving
    // "a=b". The written byte is not looked at again in this pass. A lone backslash at the end is
    // kept.
    if (s[r] == '\\' && r + 1 < s.size() && s[r + 1] == second) {
      s[w++] = to;
      r += 2;
    } else {
      s[w++] = s[r++];
    }
    size_t next = s.find('\\', r);
    if (next == std::string::npos) next = s.size();
    // The two ranges may overlap, so memcpy would not do.
    if (w != r) std::memmove(s.data() + w, s.data() + r, next - r);
    w += next - r;
    r = next;
  }
  s.resize(w);
}

constexpr std::string_view kMdata = "GigamonMdata_http_";

// The extension keys a record takes something from.
enum class CefKey : uint8_t {
  // Keys with this value are skipped before their value is unescaped.
  kOther,
  kCode,
  kHost,
  kMethod,
  kServer,
  kAccept,
  kCookie,
  kReferer,
  kUriRaw,
  kVersion,
  kUserAgent,
  kContentLen,
  kContentType,
  kRequestSize,
  kContentEncoding,
  kForwardedProto,
  kSrc,
  kDst,
  kSpt,
  kDpt,
  kFlowId,
  kSeqNum,
};

// Each key is told by its length first, so a key is compared with at most
// the few names of its length.
CefKey KeyOf(std::string_view key) {
  // Ends a chain of comparisons: a name that matches none becomes kOther.
  auto is = [](std::string_view k, std::string_view name, CefKey v) { return k == name ? v : CefKey::kOther; };
  if (key.starts_with(kMdata)) {
    const std::string_view k = key.substr(kMdata.size());
    // The length is that of the name without the prefix. A new name must stand under the case of
    // its exact length, or it is never matched: "user_agent" has 10 characters.
    switch (k.size()) {
      case 4:
        return k == "code" ? CefKey::kCode : is(k, "host", CefKey::kHost);
      case 6:
        if (k == "method") return CefKey::kMethod;
        if (k == "server") return CefKey::kServer;
        return k == "accept" ? CefKey::kAccept : is(k, "cookie", CefKey::kCookie);
      case 7:
        if (k == "referer") return CefKey::kReferer;
        return k == "uri_raw" ? CefKey::kUriRaw : is(k, "version", CefKey::kVersion);
      case 10:
        return is(k, "user_agent", CefKey::kUserAgent);
      case 11:
        return is(k, "content_len", CefKey::kContentLen);
      case 12:
        return k == "content_type" ? CefKey::kContentType : is(k, "request_size", CefKey::kRequestSize);
      case 16:
        return is(k, "content_encoding", CefKey::kContentEncoding);
      case 17:
        return is(k, "x_forwarded_proto", CefKey::kForwardedProto);
      default:
        return CefKey::kOther;
    }
  }
  // Keys without the prefix are compared at their full length: "GigamonFlowID" has 13 characters,
  // "GigamonMdataSeqNum" 18.
  switch (key.size()) {
    case 3:
      if (key == "src") return CefKey::kSrc;
      if (key == "dst") return CefKey::kDst;
      return key == "spt" ? CefKey::kSpt : is(key, "dpt", CefKey::kDpt);
    case 13:
      return is(key, "GigamonFlowID", CefKey::kFlowId);
    case 18:
      return is(key, "GigamonMdataSeqNum", CefKey::kSeqNum);
    default:
      return CefKey::kOther;
  }
}

}  // namespace

std::optional<std::string_view> extractCEFFromSyslog(std::string_view text, std::string* error) {
  std::string_view window = text.substr(0, std::min(text.size(), kCEFSearchWindow));
  if (size_t p = window.find("CEF:"); p != std::string_view::npos) return text.substr(p);
  Inc(TrafficStats.CEFStringNotFound);
  if (error) *error = "no CEF message found in syslog: " + MaskText(text);
  return std::nullopt;
}

std::optional<std::string_view> MatchCEFExtension(std::string_view text) {
  // The whole text must read "CEF:" digits, then seven fields ended by "|"
  // (the first the digits, the other six anything but "|"), then the
  // extension, which holds no line feed.
  constexpr std::string_view kPrefix = "CEF:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  size_t p = kPrefix.size();
  const size_t digits = p;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
  // At least one digit is needed, so "CEF:|" is refused.
  if (p == digits || p == text.size() || text[p] != '|') return std::nullopt;
  ++p;
  // The six fields may be empty: a bar directly after another still ends one.
  for (int field = 0; field < 6; ++field) {
    size_t bar = text.find('|', p);
    if (bar == std::string_view::npos) return std::nullopt;
    p = bar + 1;
  }
  std::string_view ext = text.substr(p);
  if (ext.find('\n') != std::string_view::npos) return std::nullopt;
  return ext;
}

std::string unescapeCEF(std::string_view text) {
  std::string s(text);
  if (s.find('\\') == std::string::npos) return s;
  // The order of the passes decides the result, because each one sees the output of the last. Two
  // backslashes and "=" first become "\=" and then "=".
  ReplaceAll(s, '\\', '\\');
  ReplaceAll(s, '=', '=');
  ReplaceAll(s, '|', '|');
  ReplaceAll(s, 'n', '\n');
  ReplaceAll(s, 'r', '\r');
  return s;
}

std::string unescapeCEFBytes(std::string_view bytes) { return unescapeCEF(bytes); }

std::string MaskCEFForLog(std::string_view text) {
  // The position just after the seventh bar, where the extension starts, or npos when there are
  // fewer than seven.
  const size_t bars = [&] {
    size_t n = 0, p = 0;
    for (int i = 0; i < 7 && p != std::string_view::npos; ++i) {
      p = text.find('|', p);
      if (p != std::string_view::npos) n = ++p;
    }
    return p == std::string_view::npos ? std::string_view::npos : n;
  }();
  if (bars == std::string_view::npos) return MaskText(text);
  std::string out = MaskText(text.substr(0, bars));
  const std::string_view ext = text.substr(bars);
  bool any = false;
  // Values are masked as they stand, still escaped, so an escaped line end cannot break the log
  // line.
  ForEachCEFExtension(ext, [&](std::string_view key, std::string_view raw) {
    if (any) out.push_back(' ');
    any = true;
    out.append(key).push_back('=');
    out.append(MaskHeaderValue(key, raw));
    return true;
  });
  // The walk yields nothing when the extension holds no key; its text is then masked whole rather
  // than dropped.
  if (!any) out.append(MaskText(ext));
  return out;
}

NormalizedMsgPtr parseCEFAndNormalize(std::string_view datagram, std::string* error) {
  // The fallback only serves the error text: a datagram without "CEF:" in the window cannot start
  // with it, so the match below refuses it. CEFStringNotFound has been counted by then.
  std::string_view text = extractCEFFromSyslog(datagram).value_or(datagram);
  auto ext = MatchCEFExtension(text);
  if (!ext) {
    *error = "invalid CEF format: " + MaskCEFForLog(text);
    return nullptr;
  }
  // The level is tested first, so that the line is not masked when tracing is off.
  if (log::Enabled(log::Level::Trace)) LTrace(nullptr, "CEF: ", MaskCEFForLog(text));
  auto rec = NewLogRecord("CEF Logger");
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  // The callback can only stop the walk, so this flag carries the failure out to the function.
  bool empty_url = false;
  // Declared outside the callback because `v` may point into it. The next escaped value overwrites
  // it, so a view of `v` must not be kept from one key to the next.
  std::string unescaped;
  ForEachCEFExtension(*ext, [&](std::string_view key, std::string_view raw) {
    const CefKey field = KeyOf(key);
    if (field == CefKey::kOther) return true;
    // Most values hold no escape and are read where they stand.
    std::string_view v = raw;
    if (raw.find('\\') != std::string_view::npos) v = unescaped = unescapeCEF(raw);
    switch (field) {
      case CefKey::kCode:
        // An empty code leaves the field as it was, and a zero left there is replaced after the
        // walk.
        if (!v.empty()) rs.ResponseCode = ParseCount(v);
        break;
      case CefKey::kHost:
        // A host key with an empty value gives "unknown" without raising the missing-host counter,
        // which is for lines that lack the key.
        SetHeader(rq.Headers, "Host", v.empty() ? std::string_view("unknown") : v);
        break;
      case CefKey::kMethod:
        rq.Method = v;
        break;
      case CefKey::kServer:
        if (!v.empty()) SetHeader(rs.Headers, "X-Qz-Sensor-Instance", v);
        break;
      case CefKey::kAccept:
        if (!v.empty()) SetHeader(rq.Headers, "Accept", v);
        break;
      case CefKey::kCookie:
        if (!v.empty()) SetHeader(rq.Headers, "Cookie", v);
        break;
      case CefKey::kReferer:
        if (!v.empty()) SetHeader(rq.Headers, "Referer", v);
        break;
      case CefKey::kUriRaw:
        if (!SetRequestTarget(*rec, v)) {
          empty_url = true;
          // Ends the walk, as the record is dropped and later keys no longer matter.
          return false;
        }
        break;
      case CefKey::kVersion:
        // "1.1" gives "HTTP1.1", the same as an empty value.
        rec->L7Protocol = v.empty() ? std::string("HTTP1.1") : "HTTP" + std::string(v);
        break;
      case CefKey::kUserAgent:
        if (!v.empty()) SetHeader(rq.Headers, "User-Agent", v);
        break;
      case CefKey::kContentLen:
        // The content length describes the response, while the request size below becomes the
        // Content-Length of the request.
        if (!v.empty()) SetHeader(rs.Headers, "Content-Length", v);
        break;
      case CefKey::kContentType:
        if (!v.empty()) SetHeader(rs.Headers, "Content-Type", v);
        break;
      case CefKey::kRequestSize:
        if (!v.empty()) SetHeader(rq.Headers, "Content-Length", v);
        break;
      case CefKey::kContentEncoding:
        if (!v.empty()) SetHeader(rs.Headers, "Content-Encoding", v);
        break;
      case CefKey::kForwardedProto:
        if (!v.empty()) SetHeader(rq.Headers, "X-Forwarded-Proto", v);
        break;
      case CefKey::kSrc:
        SetClientAddress(*rec, v.empty() ? std::string_view("127.0.0.1") : v);
        break;
      case CefKey::kDst:
        rec->DownstreamL3L4.DestIP = v.empty() ? std::string_view("127.0.0.1") : v;
        break;
      case CefKey::kSpt:
        if (!v.empty()) rec->DownstreamL3L4.SourcePort = ParsePort(v);
        break;
      case CefKey::kDpt:
        if (!v.empty()) rec->DownstreamL3L4.DestPort = ParsePort(v);
        break;
      case CefKey::kFlowId:
        rec->Id = v;
        break;
      case CefKey::kSeqNum:
        // Appended only to an id already set, so the flow id must come first: "abc" then "7" gives
        // "abc;seq=7". In the reverse order the number is left out.
        if (!rec->Id.empty()) rec->Id.append(";seq=").append(v);
        break;
      // Not reached, since the callback has returned for this value; it keeps the switch complete
      // over the enum.
      case CefKey::kOther:
        break;
    }
    return true;
  });
  if (empty_url) {
    Inc(TrafficStats.CEFLogEmptyUrl);
    *error = "Empty URL";
    return nullptr;
  }
  if (!HasHeader(rq.Headers, "Host")) {
    Inc(TrafficStats.CEFLogMissingReqHostHeader);
    SetHeader(rq.Headers, "Host", "unknown");
  }
  // Zero stands for "no status", whether the key was missing or empty.
  if (rs.ResponseCode == 0) {
    Inc(TrafficStats.CEFLogNoStatusCode);
    rs.ResponseCode = 200;
  }
  if (!HasHeader(rs.Headers, "Content-Type")) {
    Inc(TrafficStats.CEFLogMissingRespContentType);
    SetHeader(rs.Headers, "Content-Type", "unknown");
  }
  // Still empty only when the line had no version key, as the switch stores at least "HTTP". This
  // text has no dot, unlike the one for an empty version.
  if (rec->L7Protocol.empty()) rec->L7Protocol = "HTTP11";
  DefaultAddresses(*rec);
  LTrace(rec, "CEF: Normalized message: ", RecordText(*rec));
  return rec;
}

}  // namespace dorrik::syslog
