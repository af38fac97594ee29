// Operator commands of the parameter models and the alert hold: the three
// per-relationship statistics registries ("dp-model-param-stats"), each
// application's relationships ("dp-relationship-stats"), and the rule ids
// that have a debounce handler ("dp-dump-alert-debounce").
#pragma once

namespace dorrik::commands {

void RegisterModelStatsCommands();

}  // namespace dorrik::commands
