// The daemon's entry point: fills the slots through which the lower layers
// call the higher ones (main/wiring.h), checks them, runs the start-up, then
// the main loop.
#include "core/bypass/bypass.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/startup/main_loop.h"
#include "core/startup/startup.h"
#include "main/wiring.h"

int main() {
  using namespace dorrik;
  BlockAllSignals();
  const std::optional<std::string> bypass_setting = ReadBypassSetting();
  bypass::InitBypassPoints(bypass_setting ? std::optional<std::string_view>(*bypass_setting) : std::nullopt);

  StartupSeams seams;
  WireAll(seams);
  // A slot a built feature must fill and left empty would run as a silent
  // no-op: refuse to start instead.
  if (auto missing = MissingWiring(seams); !missing.empty()) {
    for (const auto& name : missing) LError(nullptr, "wiring: ", name, " is not filled");
    return 1;
  }
  RunStartup(seams);

  MainLoopHandlers loop;
  loop.tick = seams.defaultTimerFired;
  loop.parsePolicy = seams.parsePolicy;
  loop.exit = [&seams] {
    if (seams.beforeExit) seams.beforeExit();
    handleExitSignal();
  };
  PipelineBeforeMainLoop();
  RunMainLoop(loop);
}
