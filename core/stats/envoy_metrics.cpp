/*
 * Holds one shared message behind an atomic pointer, so a dump can print it while a writer swaps
 * in the next.
 */
#include "core/stats/envoy_metrics.h"

#include <atomic>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

namespace dorrik {
namespace {

std::atomic<std::shared_ptr<const google::protobuf::Message>>& Last() {
  static auto* last = new std::atomic<std::shared_ptr<const google::protobuf::Message>>();
  return *last;
}

}  // namespace

void SetLastEnvoyMetrics(std::shared_ptr<const google::protobuf::Message> message) {
  Last().store(std::move(message));
}

std::string LastEnvoyMetricsText() {
  // This copy keeps the message alive while it is printed, even if a store replaces it.
  auto m = Last().load();
  if (!m) return {};
  std::string text;
  google::protobuf::TextFormat::PrintToString(*m, &text);
  return text;
}

}  // namespace dorrik
