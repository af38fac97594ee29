/*
 * Splits a datagram at the first "cs3=" and builds one record from the two halves. The half after
 * it is unescaped and run through Beast's HTTP request parser, which yields the method, target,
 * headers and body. The half before it is searched for addresses, ports and the status code, so
 * nothing in the request text can set them. A request whose header cannot be read, or whose target
 * is refused, gives no record; a body that fails after a good header is logged and the record goes
 * out without it.
 */
#include "intake/syslog/asm_cef_parser.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/syslog/cef_parser.h"
#include "intake/syslog/log_record.h"
#include "record/normalize/canonical.h"

namespace dorrik::syslog {
namespace http = boost::beast::http;

std::optional<std::string_view> extractCS3FromASMCEF(std::string_view datagram, std::string* error) {
  size_t p = datagram.find("cs3=");
  if (p == std::string_view::npos) {
    *error = "ASM CEF: cs3 not found";
    return std::nullopt;
  }
  std::string_view rest = datagram.substr(p + 4);
  if (rest.empty()) {
    *error = "ASM CEF: cs3 is empty";
    return std::nullopt;
  }
  return rest;
}

std::optional<std::string_view> ASMCEFLookup(std::string_view datagram, std::string_view key) {
  // Without "cs3=" the find gives npos, and the whole datagram is searched.
  std::string_view head = datagram.substr(0, datagram.find("cs3="));
  size_t start = std::string_view::npos;
  for (size_t p = head.find(' '); p != std::string_view::npos; p = head.find(' ', p + 1)) {
    std::string_view after = head.substr(p + 1);
    // The strict size test keeps after[key.size()] in range. In "a=1 dpt=9" the space is at 3, so
    // for "dpt" the value starts at 3 + 1 + 3 + 1 = 8, the "9".
    if (after.size() > key.size() && after.starts_with(key) && after[key.size()] == '=') {
      start = p + 1 + key.size() + 1;
      break;
    }
  }
  if (start == std::string_view::npos) {
    // A key that opens the text has no space before it. It is tried last, so a later " key=" wins
    // over it.
    if (head.size() > key.size() && head.starts_with(key) && head[key.size()] == '=')
      start = key.size() + 1;
    else
      return std::nullopt;
  }
  std::string_view value = head.substr(start);
  value = value.substr(0, value.find(' '));
  if (value.empty()) return std::nullopt;
  return value;
}

namespace {

// The authority of an absolute-form target ("http://h:1/x" gives "h:1").
std::string_view TargetAuthority(std::string_view target) {
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.starts_with("/")) return {};
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

NormalizedMsgPtr parseASMCEFAndNormalize(std::string_view datagram, std::string* error) {
  auto cs3 = extractCS3FromASMCEF(datagram, error);
  if (!cs3) return nullptr;
  std::string raw = unescapeCEFBytes(*cs3);

  http::request_parser<http::string_body> parser;
  // Eager parsing lets one put run on from the header into the body instead of stopping after the
  // header.
  parser.eager(true);
  // Both limits follow the size of the input, as Beast's defaults could refuse a long request that
  // is already in memory. The min keeps the 32-bit argument from wrapping.
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(raw.size() + 1, UINT32_MAX)));
  parser.body_limit(raw.size());
  boost::system::error_code ec;
  size_t used = 0;
  while (used < raw.size() && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      // No more input will come, so a put that consumed nothing would repeat forever. The error is
      // cleared first; a header left unfinished is caught after the loop.
      if (n == 0) break;
      continue;
    }
    if (ec) break;
  }
  if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
  if (ec && !parser.is_header_done()) {
    *error = "ASM CEF: failed to read the HTTP request: " + ec.message();
    return nullptr;
  }
  std::string body_error = ec ? ec.message() : std::string();
  if (!ec && !parser.is_done()) {
    // Tells the parser that the input has ended, which turns a body shorter than its
    // Content-Length into an error.
    parser.put_eof(ec);
    if (ec || !parser.is_done()) body_error = ec ? ec.message() : "unexpected EOF";
  }

  auto& msg = parser.get();
  auto rec = NewLogRecord("F5 ASM Logger");
  auto& rq = rec->HTTPReq;
  unsigned major = msg.version() / 10, minor = msg.version() % 10;
  rec->L7Protocol = major == 0 ? "HTTP1.1" : "HTTP" + std::to_string(major) + "." + std::to_string(minor);
  rq.Proto = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
  rq.Method = std::string(msg.method_string());

  std::string_view target(msg.target().data(), msg.target().size());
  if (!SetRequestTarget(*rec, target)) {
    Inc(TrafficStats.CEFLogEmptyUrl);
    *error = "Empty URL";
    return nullptr;
  }
  std::string_view host = TargetAuthority(target);
  if (host.empty())
    if (auto it = msg.find(http::field::host); it != msg.end()) host = {it->value().data(), it->value().size()};
  if (!host.empty()) SetHeader(rq.Headers, "Host", host);
  for (const auto& f : msg) {
    if (f.name() == http::field::host) continue;  // the request's host, set above
    rq.Headers[CanonicalHeaderName({f.name_string().data(), f.name_string().size()})].emplace_back(
        f.value().data(), f.value().size());
  }
  // An empty Host value was not set above either, so it is counted and replaced like a missing
  // one.
  if (!HasHeader(rq.Headers, "Host")) {
    Inc(TrafficStats.CEFLogMissingReqHostHeader);
    SetHeader(rq.Headers, "Host", "unknown");
  }
  if (parser.chunked()) {
    rq.TransferEncoding.push_back("chunked");
  } else if (auto cl = parser.content_length()) {
    // This is the announced length, kept even when the body fails: "Content-Length: 10" with four
    // bytes gives 10 here and a BodyLength of 0.
    rq.ContentLength = *cl;
  }
  if (!body_error.empty()) {
    LError(rec, "ASM CEF: Failed reading request body: ", body_error);
  } else if (!msg.body().empty()) {
    rq.Body = std::move(parser.get().body());
    rq.BodyLength = static_cast<int64_t>(rq.Body.size());
  }

  if (auto v = ASMCEFLookup(datagram, "src")) SetClientAddress(*rec, *v);
  if (auto v = ASMCEFLookup(datagram, "dst")) rec->DownstreamL3L4.DestIP = std::string(*v);
  if (auto v = ASMCEFLookup(datagram, "spt")) rec->DownstreamL3L4.SourcePort = ParsePort(*v);
  if (auto v = ASMCEFLookup(datagram, "dpt")) rec->DownstreamL3L4.DestPort = ParsePort(*v);
  if (auto v = ASMCEFLookup(datagram, "cn1")) {
    // A cn1 that is no number becomes 200 without being counted; only a missing or empty one is
    // counted. "cn1=0" stays 0.
    rec->HTTPResp.ResponseCode = settings::ParseUnsigned(*v).value_or(200);
  } else {
    Inc(TrafficStats.CEFLogNoStatusCode);
    rec->HTTPResp.ResponseCode = 200;
  }
  // Runs after the lookups, so that only addresses the datagram did not give are filled in.
  DefaultAddresses(*rec);
  SetHeader(rec->HTTPResp.Headers, "Content-Type", "unknown");
  Inc(TrafficStats.CEFLogMissingRespContentType);
  LTrace(rec, "ASM CEF: Normalized message: ", RecordText(*rec));
  return rec;
}

}  // namespace dorrik::syslog
