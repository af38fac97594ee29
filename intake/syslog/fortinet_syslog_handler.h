// Syslog datagrams whose message is a JSON traffic log. The key set is the
// configured origin's (SYSLOG_ORIGIN); the one origin known is "fortinet".
#pragma once

#include <string>
#include <string_view>

#include "intake/syslog/sender.h"
#include "record/normalized_msg_info.h"

namespace dorrik::syslog {

// The JSON part: from the first "{" when the text begins with a syslog
// priority ("<...>" before that "{"), else the bytes unchanged.
std::string_view extractJSONFromSyslog(std::string_view datagram);

// One datagram to a record with sensor type "<origin> JSON syslogger", or
// nullptr with the error in `error`.
NormalizedMsgPtr parseFortinetSyslogAndNormalize(std::string_view datagram, std::string_view origin,
                                                 std::string* error);

// Counts the datagram; for origin "fortinet" parses and runs the pipeline,
// for any other drops it.
void handleSyslogJSONMessage(std::string_view datagram, const Sender& sender, std::string_view origin);

}  // namespace dorrik::syslog
