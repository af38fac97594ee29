/*
 * Turns one FortiWeb CEF datagram into a normalized HTTP transaction record and hands it to the
 * pipeline. The handler counts the datagram, drops attack logs and calls the normalizer, which
 * finds the CEF text, splits its extension into a key/value map and fills the record from that
 * map. A failure comes back as a null record plus an error text, which the handler logs and
 * counts.
 */
#include "intake/syslog/fortiweb_cef_handler.h"

#include "core/guard/exception_handler.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/stats/stats_records.h"
#include "intake/syslog/cef_parser.h"
#include "intake/syslog/log_record.h"
#include "intake/kong/kong_normalize.h"
#include "pipeline/entry/pipeline_entry.h"

namespace dorrik::syslog {
namespace {

// An absent key and an empty value look the same to the caller. The view points into the map, so
// it holds only while the map lives and the entry is unchanged.
std::string_view Get(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parseFortiwebCEFExtension(std::string_view ext) {
  std::map<std::string, std::string, std::less<>> out;
  ForEachCEFExtension(ext, [&](std::string_view key, std::string_view raw) {
    out.insert_or_assign(std::string(key), unescapeCEF(raw));
    return true;
  });
  return out;
}

NormalizedMsgPtr parseFortiwebCEFAndNormalize(std::string_view datagram, std::string* error) {
  std::string_view text = settings::TrimSpace(datagram);
  std::string err;
  auto cef = extractCEFFromSyslog(text, &err);
  if (!cef) {
    *error = "FortiWeb CEF: " + err;
    return nullptr;
  }
  auto ext = MatchCEFExtension(*cef);
  if (!ext) {
    *error = "FortiWeb CEF: invalid CEF header format";
    return nullptr;
  }
  LTrace(nullptr, "FortiWeb CEF: Parsing traffic log");
  auto rec = NewLogRecord("Fortinet FortiWeb CEF");
  rec->L7Protocol = "HTTP11";
  auto m = parseFortiwebCEFExtension(*ext);
  auto& rq = rec->HTTPReq;
  auto& rs = rec->HTTPResp;
  auto& l4 = rec->DownstreamL3L4;

  std::string_view id = Get(m, "cs2");
  // Without cs2 the id comes from the shared record-id counter.
  rec->Id = id.empty() ? NextMsgId() : std::string(id);
  std::string_view src = Get(m, "src"), dst = Get(m, "dst");
  SetClientAddress(*rec, src.empty() ? "127.0.0.1" : src);
  l4.DestIP = dst.empty() ? "127.0.0.1" : std::string(dst);
  l4.SourcePort = ParsePort(Get(m, "spt"));
  l4.DestPort = ParsePort(Get(m, "dpt"));

  rq.Method = ToUpper(Get(m, "requestMethod"));
  // The caller adds FortiwebCEFParseFailed on top, so one such datagram moves two counters.
  if (rq.Method.empty()) {
    Inc(TrafficStats.FortiwebCEFEmptyMethod);
    *error = "FortiWeb CEF: empty requestMethod";
    return nullptr;
  }
  std::string_view target = Get(m, "request");
  if (target.empty()) {
    Inc(TrafficStats.FortiwebCEFEmptyUrl);
    *error = "FortiWeb CEF: empty request URL";
    return nullptr;
  }
  // A target such as "?b=1" passes the check above but has no path, so it fails here and shares
  // the empty-URL counter.
  if (!SetRequestTarget(*rec, target)) {
    Inc(TrafficStats.FortiwebCEFEmptyUrl);
    *error = "FortiWeb CEF: empty URL after normalization";
    return nullptr;
  }
  std::string_view dhost = Get(m, "dhost");
  SetHeader(rq.Headers, "Host", EmptyOrNone(dhost) ? DestinationHost(*rec) : std::string(dhost));
  if (auto ua = Get(m, "requestClientApplication"); !ua.empty()) SetHeader(rq.Headers, "User-Agent", ua);
  rq.ContentLength = ParseCount(Get(m, "in"));
  rs.ResponseCode = ParseCount(Get(m, "cn1"));
  // ParseCount gives 0 for a missing, malformed or literal zero cn1, so all three become 200.
  if (rs.ResponseCode == 0) rs.ResponseCode = 200;
  rs.ContentLength = ParseCount(Get(m, "out"));
  SetHeader(rs.Headers, "Content-Type", "unknown");
  if (auto v = Get(m, "deviceExternalId"); !v.empty()) SetHeader(rs.Headers, "X-Qz-Sensor-Hostname", v);
  if (auto v = Get(m, "deviceProcessName"); !v.empty()) SetHeader(rs.Headers, "X-Qz-Sensor-Instance", v);
  MarkBodiesPartial(*rec);
  LTrace(rec, "FortiWeb CEF: Normalized message: ", RecordText(*rec));
  return rec;
}

void handleFortiwebCEFMessage(std::string_view datagram, const Sender& sender) {
  guard::ExceptionHandler("FORTIWEB_CEF_HANDLER", ExceptionStats.ACL, [&] {
    Inc(TrafficStats.FortiwebCEFLogMessages);
    Inc(TrafficStats.DownstreamReqMessages);
    // Only the first 100 bytes are searched, which keeps a "|attack|" deep in the extension from
    // dropping a traffic log. A shorter datagram is searched whole.
    if (datagram.substr(0, 100).find("|attack|") != std::string_view::npos) {
      Inc(TrafficStats.FortiwebCEFAttackLogSkipped);
      LTrace(nullptr, "FortiWeb CEF: Skipping attack log from ", sender);
      return;
    }
    std::string err;
    auto rec = parseFortiwebCEFAndNormalize(datagram, &err);
    if (!rec) {
      LError(nullptr, "FortiWeb CEF: Failed to parse and normalize: ", err, " from ", sender);
      Inc(TrafficStats.FortiwebCEFParseFailed);
      return;
    }
    LTrace(rec, "FortiWeb CEF: Received and normalized log from ", sender);
    // The record is moved away here, so the trace line that uses it has to come first.
    trigger_controller_framework_msg_req(std::move(rec));
  });
}

}  // namespace dorrik::syslog
