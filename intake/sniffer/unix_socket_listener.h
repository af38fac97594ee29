// The sniffer socket: a packet-capture sensor on this host sends each
// reassembled HTTP transaction as one datagram on a Unix datagram socket,
// a 4-byte little-endian length L and then L bytes of one protocol-buffers
// HttpTransaction; bytes after those are ignored. Each good message becomes
// a kong_log, gathered in batches of 32; a batch is handed over when full,
// or after one second without any datagram. Runs in every mode.
//
// The socket file is made with mode 0660, whatever the umask: only the
// daemon's user and group may send.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.pb.h"
#include "intake/kong/kong_log.h"
#include "intake/sniffer/sniffer_options.h"

namespace dorrik {

inline constexpr size_t kSnifferBatchSize = 32;
// Datagrams taken by one read (recvmmsg) at most.
inline constexpr size_t kSnifferReadBatch = 16;

// Binds the socket and reads it for ever; binds again after a read error,
// and retries every 2 seconds while binding fails. Never returns.
void init_unix_socket_listener(const SnifferOptions& options);

// Binds a datagram socket at `path` with mode 0660, replacing any file
// there; answers the descriptor, or -1 with the error in `error`.
int BindSnifferSocket(const std::string& path, std::string* error);

using SnifferBatchSink = std::function<void(std::vector<kong_log>&)>;
// Takes one batch as the JSON list of its kong_log records.
using SnifferRelaySink = std::function<void(std::string list)>;

// Reads `fd` until a read fails with anything but a time-out, handing each
// batch to `sink` (which is done with it when it returns); a read error
// hands the unfinished batch over before returning. With `relay`, each
// batch goes there instead, as the JSON list of its kong_log records (the
// relay's form).
void ReadSocketLog(int fd, const SnifferOptions& options, const SnifferBatchSink& sink,
                   const SnifferRelaySink* relay = nullptr);

// One datagram's size and mode checks and the scan of its texts, with their
// log lines and counters: the message bytes to decode, or nothing when the
// datagram is dropped.
std::optional<std::string_view> CheckSnifferDatagram(std::string_view datagram);
// Its two halves: the size and mode checks (the message bytes, or nothing),
// then the scan of the message's texts (false, with its lines logged, when
// one is not UTF-8).
std::optional<std::string_view> CheckSnifferFrame(std::string_view datagram);
bool CheckSnifferTexts(std::string_view msg);
// Decodes checked message bytes; logs and answers false when they do not.
bool ParseSnifferMessage(std::string_view msg, suricata::HttpTransaction& tx);
// Both: true with `tx` filled when the datagram carries a message to convert.
bool DecodeSnifferDatagram(std::string_view datagram, suricata::HttpTransaction& tx);

}  // namespace dorrik
