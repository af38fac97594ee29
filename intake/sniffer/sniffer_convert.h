// One decoded sniffer transaction becomes one kong_log, so that sniffer
// traffic takes the road of Kong-format logs. The logging mode decides what
// is carried: headers and bodies are left out in the reduced modes, and the
// mode itself travels in "X-Qz-Logging-Level" so the pipeline knows.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types/sensor_logging_mode.h"
#include "http.pb.h"
#include "intake/kong/kong_log.h"
#include "intake/sniffer/sniffer_options.h"

namespace dorrik {

// "HTTP/1.1" gives "HTTP11", "HTTP/1.0" "HTTP10", anything else "Invalid".
std::string_view getSuricataProtocolStr(std::string_view http_version);

// Now, in milliseconds since the epoch: a record's Started_at.
uint64_t SnifferNowMillis();

// Never fails. Counts TapSkippedNoLogPayload once per present half whose
// body the mode leaves out.
kong_log convertProtoToKong(const suricata::HttpTransaction& tx, SensorLoggingModeType mode,
                            const SnifferOptions& options);

}  // namespace dorrik
