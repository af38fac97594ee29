// Enumerations carried by the normalized traffic record.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/types/sensor_logging_mode.h"

namespace dorrik {

// The body kind of a request or response.
enum class ContentIdentifierType : uint8_t {
  ContentUnknown = 0,
  ContentJSON = 1,
  ContentForm = 2,
  ContentXML = 3,        // XML without a SOAP action
  ContentSOAP = 4,       // XML with a SOAP action
  ContentMultipart = 5,
  ContentGraphQL = 6,
  ContentMCP = 7,        // model-context-protocol traffic
};

// The protocol name the upload reports for a body kind.
std::string_view ProtoType(ContentIdentifierType t);

// The record's `String` of a logging mode (value to name).
inline std::string_view String(SensorLoggingModeType m) { return SensorLoggingModeName(m); }

// Which half of a transaction a record holds.
enum class PSrcInfo_PSourceType : int32_t {
  SOURCE_TYPE_NONE = 0,
  REQUEST_LOG = 1,
  RESPONSE_LOG = 2,
  MERGED_LOG = 3,
};

enum class PL3L4Headers_PL4Protocol : int32_t {
  L4Proto_Unknown = 0,
  L4Proto_TCP = 1,
};

// Which half arrived first when a record was merged.
enum class MergeOrderType : int8_t {
  None = 0,
  req_first = 1,
  resp_first = 2,
};

}  // namespace dorrik
