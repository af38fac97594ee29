// kong_log: one API transaction in the form Kong's HTTP log plug-in writes
// it. The common record of the Kong, generic-log, NGINX and sniffer intakes.
//
// Member names match without regard to ASCII case; typed members must hold
// their type or the whole parse fails; members nobody interprets are kept
// as parsed JSON values. `Body` and `Body64` keep the exact bytes of their
// JSON value (a JSON text keeps its quotes and escapes).
//
// A parsed log's two header objects live in one block of storage that they
// share (see ParseKongLog), not in the default storage: copying or
// assigning a log copies them into the destination's storage, and moving
// one into a new log keeps theirs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "record/value_list.h"

namespace dorrik {

struct kong_log {
  struct latencies {
    int64_t Request = 0;  // milliseconds
    boost::json::value Kong;
    boost::json::value Proxy;
  };
  struct service {
    boost::json::value Host, Created_at, Connect_timeout, Id, Path;
    std::string Protocol;
    boost::json::value Name, Read_timeout, Port, Updated_at, Ws_id, Retries, Write_timeout;
  };
  struct request {
    boost::json::value Querystring, Size;
    std::string Uri;
    boost::json::value Url;
    boost::json::object Headers;  // name -> text, or list of texts
    std::string Method;
    std::string Scheme;
    boost::json::value Tls;
    std::string Body;    // raw JSON bytes
    std::string Body64;  // raw JSON bytes of a base64 text
    std::vector<std::string> ErrFlags;
  };
  struct response {
    boost::json::object Headers;
    int64_t Status = 0;
    boost::json::value Size;
    std::string Body;
    std::string Body64;
    std::vector<std::string> ErrFlags;
  };

  latencies Latencies;
  service Service;
  request Request;
  std::string Client_ip;
  boost::json::value Tries;
  boost::json::value Upstream_uri;
  uint32_t Upstream_port = 0;
  response Response;
  boost::json::value Route, Authenticated_entity, Workspaces, Consumers;
  uint64_t Started_at = 0;  // milliseconds since the epoch
  std::vector<uint64_t> FlowEvents;

  bool Valid() const { return !Request.Uri.empty(); }
};

// Every line feed as the two characters "\n", then every carriage return
// as "\r".
std::string CleanJSONLog(std::string_view body);

// One parse attempt of a single record or of a list ("[" first); answers
// the error text on failure.
std::optional<std::string> ParseKongLog(std::string_view body, kong_log& out);
std::optional<std::string> ParseKongLogList(std::string_view body, std::vector<kong_log>& out);

// The parse sites: each tries the body, then its cleaned copy, with the
// site's counters, messages and debug sample. Answers false when both fail.
enum class KongParseSite { WorkerList, WorkerSingle, ClientIpList, ClientIpSingle, InlineAuthz };
bool ParseKongLogsAt(KongParseSite site, std::string_view body, std::vector<kong_log>& out, std::string* error);

// Appends the text values of a header value (a text, or the texts of a list).
void AppendHeaderTexts(const boost::json::value& v, std::vector<std::string>& out);
void AppendHeaderTexts(const boost::json::value& v, ValueList& out);

}  // namespace dorrik
