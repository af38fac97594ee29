/*
 * Lets an operator run the periodic statistics step, dump or clear sensor statistics, and see the
 * training map. The dump joins sources written directly by their own code with others reached
 * through optional hooks. Each handler finishes its JSON before replying.
 */
#include "commands/periodic_stats_commands.h"

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/json/writer.h"
#include "core/stats/nginx_stats.h"
#include "core/stats/stats_hooks.h"
#include "core/stats/stats_periodic.h"
#include "core/stats/training.h"

namespace dorrik::commands {
namespace {

void TriggerStatsStream(const http::Request&, http::Response& rs) {
  StatsPeriodic();
  ReplyString(rs, 200, "Done");
}

void RemoteStatsDump(const http::Request&, http::Response& rs) {
  // Works on a local copy, so the hook that is tested is the same one that is then called.
  StatsHooks hooks = GetStatsHooks();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  // Adds its members to the object already open here, as DumpSnifferStats does below; neither may
  // close it.
  dump_nginx_stats(w);
  w.Key("envoy-metrics");
  w.String(hooks.EnvoyMetricsText ? hooks.EnvoyMetricsText() : std::string());
  if (hooks.DumpSnifferStats) {
    hooks.DumpSnifferStats(w);
  } else {
    // Without a hook the two keys are still written, as empty objects, so a reader finds them
    // either way.
    w.Key("sniffer");
    w.BeginObject();
    w.EndObject();
    w.Key("sniffer_acc");
    w.BeginObject();
    w.EndObject();
  }
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

void RemoteStatsClear(const http::Request&, http::Response& rs) {
  nginx_clear_stats();
  ReplyMessage(rs, 200, "Success");
}

void TrainingState(const http::Request&, http::Response& rs) {
  // The map is held by a local for the whole loop, not fetched again per entry.
  auto map = GetTrainingMap();
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [app, in] : *map) {
    w.Key(app);
    w.Bool(in);
  }
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

}  // namespace

void RegisterPeriodicStatsCommands() {
  RegisterCommand("dp-trigger-stats-stream", TriggerStatsStream);
  RegisterCommand("dp-remotestatsdump", RemoteStatsDump);
  RegisterCommand("dp-remotestatsclear", RemoteStatsClear);
  RegisterCommand("dp-training-state", TrainingState);
}

}  // namespace dorrik::commands
