#include "commands/periodic_stats_commands.h"
#include "core/json/writer.h"
#include "core/settings/stats_settings.h"
#include "core/stats/debug_timer.h"
#include "core/stats/stats_hooks.h"
#include "core/stats/stats_periodic.h"
#include "main/wiring.h"
#include "pipeline/enforcer/action_enforcer.h"
#include "pipeline/modules/registry.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace {

// An enforcer statistics map as the message's JSON object: key -> its
// counters, zero and empty fields left out.
std::string ActionStatsJson(const std::optional<std::map<std::string, ActionRecordStats>>& stats) {
  if (!stats || stats->empty()) return {};
  return JsonText([&](JsonWriter& w) {
    w.BeginObject();
    for (const auto& [key, s] : *stats) {
      w.Key(key);
      w.BeginObject();
      if (s.Context != 0) w.Member("Context", s.Context);
      if (!s.Key.empty()) w.Member("Key", s.Key);
      if (s.BlockCount != 0) w.Member("BlockCount", s.BlockCount);
      if (s.WhitelistCount != 0) w.Member("WhitelistCount", s.WhitelistCount);
      w.EndObject();
    }
    w.EndObject();
  });
}

std::string ModelJson(const ParamModelAppStatsType& model, const std::string& app) {
  return JsonText([&](JsonWriter& w) { AppendParamModelStatsJson(w, ParamModelGetStats(model, app)); });
}

// The debug module's init: the periodic statistics with their settings.
bool initDebug() {
  InitStatsPeriodic(StatsSettingsFromEnv());
  return true;
}

}  // namespace

void WireStats(StartupSeams&) {
  // The debug module's row: the periodic statistics take their settings
  // once the environment is read; the timer runs the training map, the
  // relay duties and the statistics.
  ModuleSlots debug;
  debug.init = initDebug;
  debug.timer = debugTimer;
  RegisterModuleSlots(ModulesID::DebugModule, std::move(debug));

  StatsHooks hooks;
  hooks.FillClearActionEnforcerStats = [](const std::string& app, StatsHeader& msg) {
    ActionEnforcerAppStats s = FillClearActionEnforcerStatsForApp(app);
    msg.UserStats = ActionStatsJson(s.UserStats);
    msg.IPStats = ActionStatsJson(s.IPStats);
  };
  hooks.FillParamModelStats = [](const std::string& app, StatsHeader& msg) {
    msg.IdentityParamAPI = ModelJson(IdentityParamModelStats, app);
    msg.ControlParam = ModelJson(ControlParamModelStats, app);
    msg.ResponseParam = ModelJson(ResponseParamModelStats, app);
  };
  hooks.ClearParamModelStats = [](const std::string& app) {
    ParamModelStatsClearAll(IdentityParamModelStats, app);
    ParamModelStatsClearAll(ControlParamModelStats, app);
    ParamModelStatsClearAll(ResponseParamModelStats, app);
  };
  RegisterStatsHooks(std::move(hooks));
  commands::RegisterPeriodicStatsCommands();
}

}  // namespace dorrik
