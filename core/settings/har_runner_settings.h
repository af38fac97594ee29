// The settings of the HAR runner, as the environment gives them.
//
// The temporary root is read once, when the runner is set up; the replay
// script's path is read again at every job, so that an operator may point
// it at another script without a restart.
#pragma once

#include <string>

namespace dorrik {

struct HarRunnerSettings {
  std::string temp_root;  // TMPDIR, else "/tmp"
};

HarRunnerSettings ReadHarRunnerSettings();

// HAR_SCRIPT_PATH as set now; empty when unset.
std::string ReadHarScriptPath();

}  // namespace dorrik
