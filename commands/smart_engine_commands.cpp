/*
 * Offers two sets of counters to the operator: the identity and response-controlling statistics as
 * a command of their own, and the JSON pollution statistics as a member of the debug dump. The
 * first is assembled as text by AppendCounters, the second is parsed into a JSON value.
 */
#include "commands/smart_engine_commands.h"

#include <array>
#include <string_view>

#include <boost/json/parse.hpp>

#include "commands/command_table.h"
#include "commands/config_commands.h"
#include "commands/reply.h"
#include "core/log/text.h"
#include "core/stats/smart_engine_stats.h"
#include "core/stats/stats_records.h"

namespace dorrik::commands {
namespace {

// Writes every field of `record`, those named in `optional` only when not
// zero.
template <class Record, size_t N>
void AppendCounters(std::string& out, Record& record, const std::array<std::string_view, N>& optional) {
  stats::ObjectWriter w(out);
  record.ForEachField([&](std::string_view key, const auto& counter) {
    const uint64_t v = counter.load(std::memory_order_relaxed);
    for (std::string_view o : optional) {
      // Leaves only the lambda, so this one field is skipped and the walk goes on. A counter not
      // named in the list is written even at zero.
      if (o == key && v == 0) return;
    }
    text::AppendText(w.Key(key), v);
  });
  w.Close();
}

}  // namespace

std::string IdentityRCStatsJson() {
  static constexpr std::array<std::string_view, 3> kIdentityOptional = {"WhitelistedSkip", "PolicyVersion",
                                                                         "IdentityParamsIgnoredCfgChange"};
  static constexpr std::array<std::string_view, 1> kResponseOptional = {"WhitelistedSkip"};
  // The outer braces and the comma are written by hand, as AppendCounters adds a complete object
  // each time.
  std::string out = "{\"PerAPIIdentity\":";
  AppendCounters(out, PerAPIIdentityStats, kIdentityOptional);
  out.append(",\"ResponseControlling\":");
  AppendCounters(out, ResponseControllingStats, kResponseOptional);
  out.push_back('}');
  return out;
}

void RegisterSmartEngineCommands() {
  RegisterCommand("dp-identityrcstats",
                  [](const http::Request&, http::Response& rs) { ReplyJson(rs, 200, IdentityRCStatsJson()); });
  RegisterDumpMember("dp-debugdump", "JSONPollutionGlobalStatsType", [] {
    std::string out;
    JSONPollutionGlobalStats.AppendJson(out);
    return boost::json::parse(out);
  });
}

}  // namespace dorrik::commands
