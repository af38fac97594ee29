// LEEF events (Log Event Extended Format) of a web-application firewall's
// traffic log. Only datagrams that begin with "LEEF:" are LEEF: an event
// behind a syslog header is not recognised.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "intake/syslog/sender.h"
#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

struct LEEFHeader {
  std::string_view vendor;
  std::string_view product;
  std::string_view event_id;
  std::string_view attributes;  // the rest, further "|" included
};

// "LEEF:version|vendor|product|version|event id|attributes", or nothing
// with the error in `error`.
std::optional<LEEFHeader> parseLEEFHeader(std::string_view datagram, std::string* error);

// Attributes split at double spaces when the text holds one, else at tabs;
// each "name=value" trimmed; later names win. Values are kept as written.
// The map views `text`.
std::map<std::string_view, std::string_view> parseLEEFAttributes(std::string_view text);

// "Jan 5 2024 10:00:00" (one or two spaces before the day) read as UTC;
// anything else logs the error and gives the current time.
std::chrono::system_clock::time_point parseLEEFDevTime(std::string_view text);

// The protocol of every LEEF record: "HTTP11".
std::string leefServiceToL7Protocol(std::string_view service);

// One datagram to a record, or nullptr with the error in `error`.
NormalizedMsgPtr parseLEEFAndNormalize(std::string_view datagram, std::string* error);

void handleLEEFMessage(std::string_view datagram, const Sender& sender);

}  // namespace dorrik::syslog
