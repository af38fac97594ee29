/*
 * Turns one JSON syslog datagram into a normalized HTTP record and passes it to the pipeline. The
 * handler counts the datagram and checks the origin; the parser then cuts off the syslog header,
 * parses the rest and carries string values over into the record's addresses, request and
 * response. Without a method or a usable URL there is no record, only an error text, which the
 * handler logs with the sender.
 */
#include "intake/syslog/fortinet_syslog_handler.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/log/mask.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/kong/kong_normalize.h"
#include "intake/syslog/log_record.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik::syslog {
namespace {

// A key counts only with a string value.
std::string_view Str(const boost::json::object& o, std::string_view key) {
  // A missing key and a value of another type both give an empty view, so callers test only for
  // that. The view points into the parsed document and must not outlive it.
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  const auto& s = it->value().get_string();
  return {s.data(), s.size()};
}

uint32_t ParseIntPort(std::string_view text) {
  auto v = settings::ParseDecimal(text);
  // Text that does not parse, a negative number or one above UINT32_MAX gives 0.
  return v && *v >= 0 && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
}

// "X-Fortinet-" and the key with each "_"-separated word capitalised and
// joined by "-": "server_pool_name" gives "X-Fortinet-Server-Pool-Name".
std::string FortinetHeaderName(std::string_view key) {
  std::string out = "X-Fortinet-";
  bool start = true;
  for (char c : key) {
    if (c == '_') {
      out += '-';
      start = true;
      continue;
    }
    // Only ASCII a to z at the start of a word changes; digits and capitals stay as they are.
    out += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return out;
}

// Keys whose header name follows from the key itself, "dev_id" giving X-Fortinet-Dev-Id; an entry
// added here needs no further code.
constexpr std::string_view kNamedKeys[] = {"vd",          "timezone",          "subtype",          "reason",
                                           "original_src", "srccountry",       "content_switch_name",
                                           "server_pool_name", "http_version", "dev_id", "x509_cert_subject",
                                           "device_id"};

}  // namespace

std::string_view extractJSONFromSyslog(std::string_view datagram) {
  size_t brace = datagram.find('{');
  // An empty datagram leaves here too, so datagram[0] below exists.
  if (brace == std::string_view::npos || brace == 0) return datagram;
  if (datagram[0] == '<') {
    size_t gt = datagram.find('>');
    // The ">" must come before the brace, or one inside the JSON would pass for the end of the
    // priority.
    if (gt != std::string_view::npos && gt < brace) return datagram.substr(brace);
  }
  return datagram;
}

NormalizedMsgPtr parseFortinetSyslogAndNormalize(std::string_view datagram, std::string_view origin,
                                                 std::string* error) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(extractJSONFromSyslog(datagram), ec);
  // Valid JSON such as [1,2] is treated as a syntax error, as get_object below needs an object.
  if (!ec && !doc.is_object()) ec = boost::json::make_error_code(boost::json::error::syntax);
  if (ec) {
    *error = "failed to parse syslog JSON: " + ec.message();
    return nullptr;
  }
  const auto& o = doc.get_object();
  LTrace(nullptr, "Fortinet: Parsed syslog JSON with ", o.size(), " keys");
  auto rec = NewLogRecord(std::string(origin) + " JSON syslogger");
  rec->L7Protocol = "HTTP11";
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  SetClientAddress(*rec, Str(o, "src"));
  rec->DownstreamL3L4.DestIP = std::string(Str(o, "dst"));
  rec->DownstreamL3L4.SourcePort = ParseIntPort(Str(o, "src_port"));
  rec->DownstreamL3L4.DestPort = ParseIntPort(Str(o, "dst_port"));

  rq.Method = ToUpper(Str(o, "http_method"));
  // A number as http_method ends here too, since Str gives nothing for it.
  if (rq.Method.empty()) {
    Inc(TrafficStats.SyslogEmptyMethod);
    *error = "Empty Method";
    return nullptr;
  }
  std::string_view url = Str(o, "http_url");
  if (url.empty() || !SetRequestTarget(*rec, url)) {
    Inc(TrafficStats.SyslogEmptyUrl);
    *error = "Empty URL";
    return nullptr;
  }
  std::string_view host = Str(o, "http_host");
  SetHeader(rq.Headers, "Host", EmptyOrNone(host) ? "unknown" : host);
  if (auto v = Str(o, "http_agent"); !EmptyOrNone(v)) SetHeader(rq.Headers, "User-Agent", v);
  if (auto v = Str(o, "http_refer"); !EmptyOrNone(v)) SetHeader(rq.Headers, "Referer", v);
  // An unusable code leaves the record's own default in place.
  if (auto v = settings::ParseDecimal(Str(o, "http_retcode")); v && *v >= 0) rs.ResponseCode = static_cast<uint64_t>(*v);
  if (auto v = Str(o, "status"); !v.empty()) rs.ResponseCodeDetails = std::string(v);
  if (auto v = Str(o, "http_request_time"); !v.empty() && v != "0")
    SetHeader(rq.Headers, "X-Fortinet-Request-Time", v);
  if (auto v = Str(o, "http_response_time"); !v.empty() && v != "0")
    SetHeader(rs.Headers, "X-Fortinet-Response-Time", v);
  std::string_view id = Str(o, "msg_id");
  rec->Id = id.empty() ? NextMsgId() : std::string(id);
  if (auto v = Str(o, "user_name"); !EmptyOrNone(v) && v != "Unknown") rec->UserId = std::string(v);
  if (auto v = Str(o, "policy"); !EmptyOrNone(v)) SetHeader(rq.Headers, "X-Fortinet-Policy", v);
  if (auto v = Str(o, "cipher_suite"); !EmptyOrNone(v)) SetHeader(rq.Headers, "X-Fortinet-Cipher-Suite", v);
  for (std::string_view key : kNamedKeys)
    if (auto v = Str(o, key); !EmptyOrNone(v)) SetHeader(rq.Headers, FortinetHeaderName(key), v);
  // Comes after src and dst have been stored, so that it fills in only what they left out.
  DefaultAddresses(*rec);
  SetHeader(rs.Headers, "Content-Type", "unknown");
  LTrace(rec, "Fortinet: Normalized message: ", RecordText(*rec));
  return rec;
}

void handleSyslogJSONMessage(std::string_view datagram, const Sender& sender, std::string_view origin) {
  guard::ExceptionHandler("SYSLOG_HANDLER", ExceptionStats.ACL, [&] {
    // Counted before the origin check and the parse, so dropped and failed datagrams are included.
    Inc(TrafficStats.DownstreamReqMessages);
    if (origin != "fortinet") {
      LTrace(nullptr, "Unknown syslog origin configured: ", origin);
      return;
    }
    std::string err;
    auto rec = parseFortinetSyslogAndNormalize(datagram, origin, &err);
    if (!rec) {
      LError(nullptr, "Fortinet: Failed to parse and normalize syslog message: ", err, " from ", sender);
      if (log::Enabled(log::Level::Trace)) {
        const std::string_view json = extractJSONFromSyslog(datagram);
        // json is a view into datagram, so the difference of the pointers is the length of the
        // header, and 0 if nothing was cut off.
        const size_t head = static_cast<size_t>(json.data() - datagram.data());
        LTrace(nullptr, "Fortinet: raw syslog message: ", MaskText(datagram.substr(0, head)), MaskJson(json));
      }
      return;
    }
    // The record is moved away in the next statement, so this line must come first.
    LTrace(rec, "Fortinet: Received and normalized syslog message from ", sender);
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

}  // namespace dorrik::syslog
