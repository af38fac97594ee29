// The last metrics message that an Envoy pushed to the metrics sink, kept
// for the operator's remote statistics dump ("envoy-metrics").
//
// The sink (beside the Envoy intake) stores each message it receives; the
// dump reads it whole. The message type is the sink's; here it is any
// protobuf message.
#pragma once

#include <memory>
#include <string>

namespace google::protobuf {
class Message;
}

namespace dorrik {

// Replaces the last message (one atomic store).
void SetLastEnvoyMetrics(std::shared_ptr<const google::protobuf::Message> message);

// The last message in the protocol-buffers text form; empty before the
// first one.
std::string LastEnvoyMetricsText();

}  // namespace dorrik
