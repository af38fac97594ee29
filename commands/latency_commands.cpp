/*
 * Answers operator requests with the figures of two latency rings, summarized or raw, and switches
 * the measuring on or off. Both read commands build a two-element JSON array, in which the
 * position tells the rings apart.
 */
#include "commands/latency_commands.h"

#include <boost/json.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/bypass/latency.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

// In-line authorization first, then the access log.
void Latency(const http::Request&, http::Response& rs) {
  json::array out{bypass::LatencyPercentilesJson(bypass::AuthzLatency()),
                  bypass::LatencyPercentilesJson(bypass::AccessLatency())};
  ReplyJson(rs, 200, json::serialize(out));
}

// Keeps the order of Latency, so element 0 of either reply belongs to the same ring.
void LatencyRaw(const http::Request&, http::Response& rs) {
  json::array out{bypass::LatencyDataJson(bypass::AuthzLatency()), bypass::LatencyDataJson(bypass::AccessLatency())};
  ReplyJson(rs, 200, json::serialize(out));
}

// RunEnableSwitch turns the request into a flag and writes the reply; the lambda only passes that
// flag on.
void LatencyEnable(const http::Request& rq, http::Response& rs) {
  RunEnableSwitch(rq, rs, "dp-latency-enable", [](bool on) { bypass::EnableLatencyCalculation(on); });
}

}  // namespace

void RegisterLatencyCommands() {
  RegisterCommand("dp-latency", Latency);
  RegisterCommand("dp-latency-raw", LatencyRaw);
  RegisterCommand("dp-latency-enable", LatencyEnable);
}

}  // namespace dorrik::commands
