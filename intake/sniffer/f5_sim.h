// The F5 simulation of a relaying data path: each sniffer record is
// rewritten as an F5-style log record and relayed on its own, so a remote
// controller can be exercised with F5 traffic from a sniffer.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "intake/kong/kong_log.h"

namespace dorrik {

struct f5Log {
  struct _f5Source {
    int64_t Type = 13;
    int64_t Index = 2;
    std::string Key;
  };
  struct _f5IP {
    std::string Version = "1";
    std::string Source = "1.1.1.1";
    std::string Dest = "1.1.1.2";
  };
  struct _f5TCP {
    int64_t Source = 0;
    int64_t Dest = 0;
  };
  using _f5HTTPHeaders = std::map<std::string, std::string>;
  struct _f5HTTPRequest {
    int64_t Timestamp = 0;  // milliseconds since the epoch
    std::string Method;
    std::string URL;
    _f5HTTPHeaders Headers;
    std::string Body;
  };
  struct _f5HTTPResponse {
    int64_t Timestamp = 0;
    _f5HTTPHeaders Headers;
    std::string Body;
    int64_t StatusCode = 0;
  };
  struct _f5HTTP {
    std::string Version = "1.1";
    _f5HTTPRequest Request;
    _f5HTTPResponse Response;
  };

  _f5Source Source;
  _f5IP IP;
  _f5TCP TCP;
  _f5HTTP HTTP;
};

// The simulated record of one sniffer record; `source_key` is the fixed
// key of every simulated record. Writes what it does at trace level.
f5Log TestEncodeMergedLogToF5Format(const kong_log& log, const std::string& source_key);

// The body a Body64 member stands for: the JSON text decoded as base64;
// gzip data as "\u00XX" per byte; `fallback` when the member is not a
// base64 JSON text or decodes to nothing. `what` names it in the trace
// ("req", "resp").
std::string F5BodyFromBody64(const std::string& body64, const std::string& fallback, const char* what);

// The record as JSON, members in field order, header names sorted.
std::string EncodeF5Log(const f5Log& log);

}  // namespace dorrik
