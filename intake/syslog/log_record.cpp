/*
 * Shared steps with which log parsers build a record: create it with defaults, then store
 * addresses, headers, numbers and the request target. The functions change the record passed to
 * them, and the order matters where one reads what another stored, as DestinationHost does with
 * the destination address and port. Unreadable numbers become 0 instead of an error, which leaves
 * the choice of a default to the caller.
 */
#include "intake/syslog/log_record.h"

#include <chrono>
#include <charconv>

#include "core/config/global_config.h"
#include "record/normalize/canonical.h"
#include "record/trace_dump.h"

namespace dorrik::syslog {

NormalizedMsgPtr NewLogRecord(std::string sensor_type) {
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  rec->ValidHTTPReq = true;
  rec->ValidHTTPResp = true;
  rec->IdentifiedApp = GlobalConfigForThread().DefaultAppName;
  // A provisional value: a parser whose log carries an event time overwrites it.
  rec->SessionStats.StartTime = std::chrono::system_clock::now();
  rec->SensorType = std::move(sensor_type);
  rec->SensorCap = "nohb";
  rec->DownstreamL3L4.L4Protocol = PL3L4Headers_PL4Protocol::L4Proto_TCP;
  return rec;
}

void SetHeader(StringListMap& headers, std::string_view name, std::string_view value) {
  // Creates the entry when the name is new, so an empty list here means a first write.
  auto& list = headers[name];
  if (list.empty())
    list.emplace_back(value);  // the common case: the value made once, where it stays
  else
    list.assign(1, std::string(value));
}

bool HasHeader(const StringListMap& headers, std::string_view name) { return headers.find(name) != headers.end(); }

namespace {
template <class T>
T ParseUnsignedOrZero(std::string_view text) {
  T v = 0;
  if (text.empty() || text[0] == '+' || text[0] == '-') return 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "12a" stops at the "a" and gives 0, as does a value too large
  // for T.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}
}  // namespace

uint32_t ParsePort(std::string_view text) { return ParseUnsignedOrZero<uint32_t>(text); }
uint64_t ParseCount(std::string_view text) { return ParseUnsignedOrZero<uint64_t>(text); }

std::string ToUpper(std::string_view text) {
  std::string s(text);
  // Changes ASCII letters only, whatever the locale; other bytes pass through.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void SetClientAddress(NormalizedMsgInfo& rec, std::string_view address) {
  rec.Src_info.RemoteAddress = std::string(address);
  rec.DownstreamL3L4.SourceIP = std::string(address);
}

void DefaultAddresses(NormalizedMsgInfo& rec) {
  if (rec.Src_info.RemoteAddress.empty()) rec.Src_info.RemoteAddress = "127.0.0.1";
  if (rec.DownstreamL3L4.SourceIP.empty()) rec.DownstreamL3L4.SourceIP = "127.0.0.1";
  if (rec.DownstreamL3L4.DestIP.empty()) rec.DownstreamL3L4.DestIP = "127.0.0.1";
}

std::string DestinationHost(const NormalizedMsgInfo& rec) {
  if (rec.DownstreamL3L4.DestPort == 0) return rec.DownstreamL3L4.DestIP;
  return rec.DownstreamL3L4.DestIP + ":" + std::to_string(rec.DownstreamL3L4.DestPort);
}

void MarkBodiesPartial(NormalizedMsgInfo& rec) {
  NormalizeUpdateMetaData(rec, "TruncatedReqbody", "0");
  rec.ModuleSuggestions.RequestBodyPartial = true;
  NormalizeUpdateMetaData(rec, "TruncatedRespbody", "0");
  rec.ModuleSuggestions.RespBodyPartial = true;
}

bool SetRequestTarget(NormalizedMsgInfo& rec, std::string_view target) {
  auto [url, raw, query] = NormalizeAndParseURL(target);
  rec.HTTPReq.Url = std::move(url);
  rec.HTTPReq.RawUri = std::move(raw);
  rec.HTTPReq.Query = std::move(query);
  // "?b=1" ends here with Uri untouched. For "/Shop//Cart?id=2" the work goes on and Uri becomes
  // "/shop/cart", with "id=2" as the Query.
  if (rec.HTTPReq.RawUri.empty()) return false;
  // Reads the record's field because `raw` has been moved from.
  rec.HTTPReq.Uri = NormalizeUri(rec.HTTPReq.RawUri);
  return true;
}

std::string RecordText(const NormalizedMsgInfo& rec) { return TraceDumpJSON(rec); }

}  // namespace dorrik::syslog
