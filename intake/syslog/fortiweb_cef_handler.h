// FortiWeb CEF traffic logs (device vendor "Fortinet", product
// "FortiWeb"): one HTTP transaction per line. Attack logs are skipped.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "intake/syslog/sender.h"
#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

// Key to unescaped value; the last occurrence of a key wins.
std::map<std::string, std::string, std::less<>> parseFortiwebCEFExtension(std::string_view ext);

// One datagram to a record, or nullptr with the error in `error`.
NormalizedMsgPtr parseFortiwebCEFAndNormalize(std::string_view datagram, std::string* error);

// Counts the datagram, skips attack logs, parses and runs the pipeline.
void handleFortiwebCEFMessage(std::string_view datagram, const Sender& sender);

}  // namespace dorrik::syslog
