#include "commands/har_runner.h"
#include "core/settings/har_runner_settings.h"
#include "core/settings/run_mode.h"
#include "main/wiring.h"
#include "pipeline/upload/common_fields.h"
#include "pipeline/upload/connector.h"
#include "record/normalize/normalize.h"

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
  // What the running job's upload carried, for the upload and the
  // application identification in HAR-runner mode.
  ConnectorHooks hooks = GetConnectorHooks();
  hooks.har_api_key = [] { return commands::HarJobValuesNow()->api_key; };
  hooks.har_org = [] { return commands::HarJobValuesNow()->org; };
  hooks.har_app_domain = [] { return commands::HarJobValuesNow()->app_domain; };
  SetConnectorHooks(std::move(hooks));
  auto app = [] { return commands::HarJobValuesNow()->app; };
  SetHarJobAppSource(app);
  NormalizeHooks normalize = GetNormalizeHooks();
  normalize.HarJobApp = app;
  SetNormalizeHooks(std::move(normalize));
}

}  // namespace dorrik
