#include "intake/syslog/cef_parser.h"

#include <re2/re2.h>

#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "intake/syslog/log_record.h"

namespace dorrik::syslog {
namespace {

constexpr size_t kCEFSearchWindow = 200;

const RE2& CEFPattern() {
  // Latin-1, so that any byte but a line end matches the dot, whatever the
  // device wrote.
  static const RE2 re(
      "^CEF:([0-9]+)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|([^\\|]*)\\|(.*)$",
      [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return o;
      }());
  return re;
}

// Replaces every `from` (two bytes) by `to`, left to right.
void ReplaceAll(std::string& s, std::string_view from, char to) {
  size_t w = 0;
  for (size_t r = 0; r < s.size();) {
    if (r + 1 < s.size() && s[r] == from[0] && s[r + 1] == from[1]) {
      s[w++] = to;
      r += 2;
    } else {
      s[w++] = s[r++];
    }
  }
  s.resize(w);
}

constexpr std::string_view kMdata = "GigamonMdata_http_";

}  // namespace

std::optional<std::string_view> extractCEFFromSyslog(std::string_view text, std::string* error) {
  std::string_view window = text.substr(0, std::min(text.size(), kCEFSearchWindow));
  if (size_t p = window.find("CEF:"); p != std::string_view::npos) return text.substr(p);
  Inc(TrafficStats.CEFStringNotFound);
  if (error) *error = "no CEF message found in syslog: " + std::string(text);
  return std::nullopt;
}

std::optional<std::string_view> MatchCEFExtension(std::string_view text) {
  // The match alone runs on RE2's DFA; asking it for the groups would take
  // its slower submatch engines. The first seven fields cannot hold a "|",
  // so the extension is what follows the seventh.
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), CEFPattern())) return std::nullopt;
  size_t p = 0;
  for (int bars = 0; bars < 7; ++bars) p = text.find('|', p) + 1;
  return text.substr(p);
}

std::string unescapeCEF(std::string_view text) {
  std::string s(text);
  if (s.find('\\') == std::string::npos) return s;
  ReplaceAll(s, "\\\\", '\\');
  ReplaceAll(s, "\\=", '=');
  ReplaceAll(s, "\\|", '|');
  ReplaceAll(s, "\\n", '\n');
  ReplaceAll(s, "\\r", '\r');
  return s;
}

std::string unescapeCEFBytes(std::string_view bytes) { return unescapeCEF(bytes); }

NormalizedMsgPtr parseCEFAndNormalize(std::string_view datagram, std::string* error) {
  std::string_view text = extractCEFFromSyslog(datagram).value_or(datagram);
  auto ext = MatchCEFExtension(text);
  if (!ext) {
    *error = "invalid CEF format: " + std::string(text);
    return nullptr;
  }
  LTrace(nullptr, "CEF: ", text);
  auto rec = NewLogRecord("CEF Logger");
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  bool empty_url = false;
  ForEachCEFExtension(*ext, [&](std::string_view key, std::string_view raw) {
    std::string v = unescapeCEF(raw);
    if (key.starts_with(kMdata)) {
      std::string_view k = key.substr(kMdata.size());
      if (k == "code") {
        if (!v.empty()) rs.ResponseCode = ParseCount(v);
      } else if (k == "host") {
        SetHeader(rq.Headers, "Host", v.empty() ? "unknown" : v);
      } else if (k == "method") {
        rq.Method = std::move(v);
      } else if (k == "server") {
        if (!v.empty()) SetHeader(rs.Headers, "X-Qz-Sensor-Instance", v);
      } else if (k == "accept") {
        if (!v.empty()) SetHeader(rq.Headers, "Accept", v);
      } else if (k == "cookie") {
        if (!v.empty()) SetHeader(rq.Headers, "Cookie", v);
      } else if (k == "referer") {
        if (!v.empty()) SetHeader(rq.Headers, "Referer", v);
      } else if (k == "uri_raw") {
        if (!SetRequestTarget(*rec, v)) {
          empty_url = true;
          return false;
        }
      } else if (k == "version") {
        rec->L7Protocol = v.empty() ? "HTTP1.1" : "HTTP" + v;
      } else if (k == "user_agent") {
        if (!v.empty()) SetHeader(rq.Headers, "User-Agent", v);
      } else if (k == "content_len") {
        if (!v.empty()) SetHeader(rs.Headers, "Content-Length", v);
      } else if (k == "content_type") {
        if (!v.empty()) SetHeader(rs.Headers, "Content-Type", v);
      } else if (k == "request_size") {
        if (!v.empty()) SetHeader(rq.Headers, "Content-Length", v);
      } else if (k == "content_encoding") {
        if (!v.empty()) SetHeader(rs.Headers, "Content-Encoding", v);
      } else if (k == "x_forwarded_proto") {
        if (!v.empty()) SetHeader(rq.Headers, "X-Forwarded-Proto", v);
      }
    } else if (key == "src") {
      SetClientAddress(*rec, v.empty() ? "127.0.0.1" : v);
    } else if (key == "dst") {
      rec->DownstreamL3L4.DestIP = v.empty() ? "127.0.0.1" : v;
    } else if (key == "spt") {
      if (!v.empty()) rec->DownstreamL3L4.SourcePort = ParsePort(v);
    } else if (key == "dpt") {
      if (!v.empty()) rec->DownstreamL3L4.DestPort = ParsePort(v);
    } else if (key == "GigamonFlowID") {
      rec->Id = std::move(v);
    } else if (key == "GigamonMdataSeqNum") {
      if (!rec->Id.empty()) rec->Id += ";seq=" + v;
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
  if (rs.ResponseCode == 0) {
    Inc(TrafficStats.CEFLogNoStatusCode);
    rs.ResponseCode = 200;
  }
  if (!HasHeader(rs.Headers, "Content-Type")) {
    Inc(TrafficStats.CEFLogMissingRespContentType);
    SetHeader(rs.Headers, "Content-Type", "unknown");
  }
  if (rec->L7Protocol.empty()) rec->L7Protocol = "HTTP11";
  DefaultAddresses(*rec);
  LTrace(rec, "CEF: Normalized message: ", RecordText(*rec));
  return rec;
}

}  // namespace dorrik::syslog
