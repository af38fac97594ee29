#include "commands/har_runner.h"
#include "core/settings/har_runner_settings.h"
#include "core/settings/run_mode.h"
#include "main/wiring.h"

namespace dorrik {

void WireHarRunner(StartupSeams& seams) {
  commands::RegisterHarCommands();
  // The runner is set up with the command service, after the settings.
  auto rest = seams.InitRestService;
  seams.InitRestService = [rest] {
    commands::HarRunnerOptions o;
    o.temp_root = ReadHarRunnerSettings().temp_root;
    o.script_path = ReadHarScriptPath;
    commands::InitHarRunner(std::move(o), ControllerMode == ControllerModeType::HarRunner);
    if (rest) rest();
  };
}

}  // namespace dorrik
