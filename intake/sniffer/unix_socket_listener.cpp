#include "intake/sniffer/unix_socket_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"
#include "core/log/mask.h"
#include "core/stats/stats_records.h"
#include "intake/sniffer/sniffer_batch.h"
#include "intake/sniffer/sniffer_convert.h"
#include "intake/sniffer/sniffer_logging_mode.h"
#include "intake/sniffer/sniffer_relay_writer.h"
#include "intake/sniffer/utf8.h"
#include "intake/sniffer/wire_reader.h"

namespace dorrik {
namespace {

// What a walk over the wire bytes found of the string fields before the
// first one that is not UTF-8. The protocol-buffers library refuses such a
// message without saying which field, and writes its own complaint to
// standard error; the walk names the field and keeps the fields decoded so
// far for the debug lines, and the library is not asked at all.
struct Utf8Scan {
  std::string error;  // empty: every string field is UTF-8 (or the wire is bad)
  bool request = false, response = false;
  // Views into the message, which outlives the scan's debug lines.
  std::string_view method, uri, req_version, host;
  std::string_view status, resp_version;
};

// Checks the string fields of one message; `strings` maps a field number
// to its name and where to keep it (null: check only), `nested` walks a
// message-typed field. Answers false when it stopped at a bad field.
template <class OnField>
bool Walk(std::string_view msg, Utf8Scan& scan, OnField on_field) {
  WireReader w(msg);
  while (!w.done()) {
    uint32_t field;
    int type;
    std::string_view bytes;
    if (!w.Next(field, type, bytes)) return true;  // the library reports bad wire data
    if (type == 2 && !on_field(field, bytes)) return false;
    if (!scan.error.empty()) return false;
  }
  return true;
}

bool CheckString(Utf8Scan& scan, std::string_view bytes, const char* name, std::string_view* keep) {
  if (!ValidUtf8(bytes)) {
    scan.error = std::string("field ") + name + " holds invalid UTF-8";
    return false;
  }
  if (keep) *keep = bytes;
  return true;
}

bool WalkHeader(std::string_view msg, Utf8Scan& scan) {
  return Walk(msg, scan, [&](uint32_t f, std::string_view b) {
    if (f == 1) return CheckString(scan, b, "suricata.HttpHeader.name", nullptr);
    if (f == 2) return CheckString(scan, b, "suricata.HttpHeader.value", nullptr);
    return true;
  });
}

Utf8Scan ScanUtf8(std::string_view msg) {
  Utf8Scan scan;
  Walk(msg, scan, [&](uint32_t f, std::string_view b) {
    switch (f) {
      case 1:
        scan.request = true;
        return Walk(b, scan, [&](uint32_t rf, std::string_view rb) {
          switch (rf) {
            case 1: return CheckString(scan, rb, "suricata.HttpRequest.method", &scan.method);
            case 2: return CheckString(scan, rb, "suricata.HttpRequest.uri", &scan.uri);
            case 3: return CheckString(scan, rb, "suricata.HttpRequest.http_version", &scan.req_version);
            case 4: return WalkHeader(rb, scan);
            case 6: return CheckString(scan, rb, "suricata.HttpRequest.host", &scan.host);
            default: return true;
          }
        });
      case 2:
        scan.response = true;
        return Walk(b, scan, [&](uint32_t rf, std::string_view rb) {
          switch (rf) {
            case 2: return CheckString(scan, rb, "suricata.HttpResponse.status", &scan.status);
            case 3: return CheckString(scan, rb, "suricata.HttpResponse.http_version", &scan.resp_version);
            case 4: return WalkHeader(rb, scan);
            default: return true;
          }
        });
      case 4: return CheckString(scan, b, "suricata.HttpTransaction.src_ip", nullptr);
      case 6: return CheckString(scan, b, "suricata.HttpTransaction.dst_ip", nullptr);
      default: return true;
    }
  });
  return scan;
}

void RemoveSocketFile(const std::string& path) { ::unlink(path.c_str()); }

log::SummedLogLine& UnmarshalLine() {
  static log::SummedLogLine line(log::Level::Error, "Failed to unmarshal protobuf message: ");
  return line;
}

}  // namespace

std::optional<std::string_view> CheckSnifferFrame(std::string_view d) {
  const size_t n = d.size();
  if (n == 0) {
    Inc(TrafficStats.TapSocketReadZeroData);
    return std::nullopt;
  }
  // A sender of bad frames gets a counter and a line a second, not a
  // line each.
  static log::SummedLogLine too_small(log::Level::Error, "Message too small, need at least 4 bytes for size field, got: ");
  static log::SummedLogLine too_large(log::Level::Error, "Invalid message size: ");
  static log::SummedLogLine incomplete(log::Level::Error, "Incomplete message: expected ");
  if (n < 4) {
    Inc(TrafficStats.TapBadFrame);
    too_small.Note(std::to_string(n));
    return std::nullopt;
  }
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(d[i])); };
  const uint64_t len = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  const uint64_t limit = SnifferMaxMessageSize();
  if (len > limit) {
    Inc(TrafficStats.TapBadFrame);
    too_large.Note(text::Print(len, " max allowed: ", limit));
    return std::nullopt;
  }
  if (n < len + 4) {
    Inc(TrafficStats.TapBadFrame);
    incomplete.Note(text::Print(len + 4, " bytes but got ", n));
    return std::nullopt;
  }
  if (!SnifferShouldLog()) {
    Inc(TrafficStats.TapSkippedNoLoggingMode);
    return std::nullopt;
  }
  return d.substr(4, len);
}

bool CheckSnifferTexts(std::string_view msg) {
  Utf8Scan scan = ScanUtf8(msg);
  if (!scan.error.empty()) {
    Inc(TrafficStats.TapInitialUnmarshalFail);
    UnmarshalLine().Note(scan.error);
    if (scan.request)
      LDebug(nullptr, "Request fields: method=", scan.method, " uri=", MaskUrl(scan.uri), " version=", scan.req_version,
             " host=", MaskText(scan.host));
    if (scan.response)
      LDebug(nullptr, "Response fields: status=", scan.status, " version=", scan.resp_version);
    return false;
  }
  return true;
}

std::optional<std::string_view> CheckSnifferDatagram(std::string_view d) {
  auto msg = CheckSnifferFrame(d);
  if (!msg || !CheckSnifferTexts(*msg)) return std::nullopt;
  return msg;
}

bool ParseSnifferMessage(std::string_view msg, suricata::HttpTransaction& tx) {
  tx.Clear();
  if (!tx.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) {
    Inc(TrafficStats.TapInitialUnmarshalFail);
    UnmarshalLine().Note("the bytes are not a well-formed transaction");
    return false;
  }
  return true;
}

bool DecodeSnifferDatagram(std::string_view d, suricata::HttpTransaction& tx) {
  auto msg = CheckSnifferDatagram(d);
  return msg && ParseSnifferMessage(*msg, tx);
}

int BindSnifferSocket(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  // The socket is bound under a name of its own and renamed into place once
  // its mode is set, so no sender ever finds it with the umask's mode.
  const std::string staging = path + ".bind";
  if (staging.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
  RemoveSocketFile(staging);
  auto fail = [&](const char* op) {
    *error = std::string(op) + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    RemoveSocketFile(staging);
    return -1;
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::chmod(staging.c_str(), 0660) != 0) return fail("chmod");
  if (::rename(staging.c_str(), path.c_str()) != 0) return fail("rename");
  return fd;
}

void ReadSocketLog(int fd, const SnifferOptions& options, const SnifferBatchSink& sink,
                   const SnifferRelaySink* relay) {
  // One buffer for the whole loop, of kSnifferReadBatch slots, each twice
  // the limit in force now, so any datagram up to that size arrives whole.
  // Not zero-filled: only the pages datagrams reach become resident.
  const size_t slot = 2 * SnifferMaxMessageSize();
  std::unique_ptr<char[]> buffer(new char[slot * kSnifferReadBatch]);
  iovec iov[kSnifferReadBatch];
  mmsghdr msgs[kSnifferReadBatch];
  std::vector<kong_log> batch;
  batch.reserve(kSnifferBatchSize);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  suricata::HttpTransaction tx;
  SnifferRelayList list;
  auto hand_over = [&] {
    if (relay) {
      if (!list.empty()) (*relay)(list.Take());
    } else if (!batch.empty()) {
      sink(batch);
      batch.clear();
    }
  };
  for (;;) {
    for (size_t i = 0; i < kSnifferReadBatch; ++i) {
      iov[i] = iovec{buffer.get() + i * slot, slot};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Waits (up to the time-out) for the first datagram only, then takes
    // those already queued: one system call for a run of datagrams.
    int got = ::recvmmsg(fd, msgs, kSnifferReadBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        hand_over();
        continue;
      }
      LError(nullptr, "Socket read Error: ", std::strerror(errno));
      Inc(TrafficStats.TapSocketReadFailed);
      hand_over();
      return;
    }
    for (int i = 0; i < got; ++i) {
      const std::string_view d(buffer.get() + static_cast<size_t>(i) * slot, msgs[i].msg_len);
      auto msg = CheckSnifferFrame(d);
      if (!msg) continue;
      const SensorLoggingModeType mode = GetSnifferLoggingMode();
      if (!CheckSnifferTexts(*msg) || !ParseSnifferMessage(*msg, tx)) continue;
      if (relay) {
        list.AppendLog(convertProtoToKong(tx, mode, options));
        if (list.size() >= kSnifferBatchSize) hand_over();
        continue;
      }
      batch.push_back(convertProtoToKong(tx, mode, options));
      if (batch.size() >= kSnifferBatchSize) hand_over();
    }
  }
}

void init_unix_socket_listener(const SnifferOptions& options) {
  const SnifferBatchSink sink = [&options](std::vector<kong_log>& logs) { processKongLogs(logs, options); };
  // Relay mode without the F5 simulation: the reader writes each batch's
  // JSON list itself.
  const SnifferRelaySink relay = [](std::string list) { processRelayList(std::move(list)); };
  const SnifferRelaySink* relay_sink = options.relay && !options.f5_simulation ? &relay : nullptr;
  for (;;) {
    RemoveSocketFile(options.socket_path);
    std::string err;
    int fd = BindSnifferSocket(options.socket_path, &err);
    if (fd < 0) {
      LError(nullptr, "Tapper socket listen failure err:", err);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      continue;
    }
    ReadSocketLog(fd, options, sink, relay_sink);
    ::close(fd);
  }
}

}  // namespace dorrik
