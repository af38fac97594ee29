// The control-parameter counters as the operator reads them:
// "dp-controlparamstats" answers {"controlParamsGlobalStats": the counters
// of the ControlParam module, those still at zero left out}.
#pragma once

namespace dorrik::commands {

void RegisterControlParamCommands();

}  // namespace dorrik::commands
