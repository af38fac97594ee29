// The relay's JSON list of kong_log, written straight from the datagrams'
// wire bytes: one pass over each message into one buffer per batch, with no
// decoded message, no kong_log and no header map in between. The bytes are
// those that convertProtoToKong and EncodeKongLogList give for the same
// message, counters included (the tests hold the two roads to that).
//
//   SnifferRelayList list;
//   if (!list.Append(msg, mode, options, now_ms)) {
//     ... decode msg the ordinary way, then list.AppendLog(convertProtoToKong(...));
//   }
//   if (list.size() == kSnifferBatchSize) Send(list.Take());
//
// Append takes the common, well-formed message only (unknown fields,
// groups among them, are stepped over as the library skips them); one it
// declines (malformed wire data, a field of an unexpected wire type, a text
// that is not UTF-8) is left untouched for the ordinary checks and decoder,
// which report it or read it as the protocol-buffers library does.
//
// Not thread-safe: one list per reading loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/sensor_logging_mode.h"
#include "intake/kong/kong_log.h"
#include "intake/sniffer/sniffer_options.h"

namespace dorrik {

class SnifferRelayList {
 public:
  SnifferRelayList();

  // One HttpTransaction message (the bytes after the length field) as the
  // next record; false, with nothing written, when the ordinary decoder must
  // take it. `started_at` is the record's Started_at (milliseconds).
  bool Append(std::string_view msg, SensorLoggingModeType mode, const SnifferOptions& options,
              uint64_t started_at);
  // A record converted the ordinary way.
  void AppendLog(const kong_log& log);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The list's JSON text ("[...]"); the list starts empty again.
  std::string Take();

 private:
  struct Header {
    uint32_t name_at, name_len;  // the lower-cased name in `names_`
    std::string_view value;
    bool list;  // written as a list of one text
  };
  void Separate();
  void WriteHeaders(std::vector<Header>& headers);

  std::string out_;
  size_t count_ = 0;
  // Reused from record to record.
  std::string names_;
  std::vector<Header> request_headers_, response_headers_;
  std::vector<std::pair<std::string_view, std::string_view>> rq_wire_, rs_wire_;  // as sent
};

// The records of one batch: the list's text waits in a buffer that a
// later batch reuses once the connector has sent it, so a batch's bytes
// never land on freshly mapped pages. Thread-safe.
std::shared_ptr<const std::string> SnifferRelayBytes(std::string bytes);
std::string SnifferRelayBuffer();

}  // namespace dorrik
