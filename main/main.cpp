// The daemon's entry point: fills the start-up seams with the subsystems
// that exist, runs the start-up, then the main loop.
#include "core/bypass/bypass.h"
#include "core/policy/parse_policy.h"
#include "commands/exception_commands.h"
#include "commands/rest_service.h"
#include "core/queue/queue.h"
#include "core/settings/env.h"
#include "core/startup/main_loop.h"
#include "core/startup/startup.h"
#include "main/wiring.h"

int main() {
  using namespace dorrik;
  BlockAllSignals();
  bypass::InitBypassPointsFromEnv();

  StartupSeams seams;
  seams.create_queue = InstallQueue;
  seams.InitRestService = commands::InitRestService;
  commands::RegisterExceptionCommands();
  WireUpload(seams);
  WireIntake(seams);
  WireInline(seams);
  WirePipeline(seams);
  WireMerge(seams);
  WireRulesFilter(seams);
  WireIdentity(seams);
  WireDetection(seams);
  seams.ReadEnvVariables = [] { ReadEnvVariables(); };
  seams.CheckConfigReadiness = CheckConfigReadiness;
  seams.parsePolicy = parsePolicy;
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
