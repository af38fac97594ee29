/*
 * Reads the runner's environment variables, giving each a fallback for when it is unset.
 */
#include "core/settings/har_runner_settings.h"

#include "core/settings/env.h"

namespace dorrik {

HarRunnerSettings ReadHarRunnerSettings() {
  HarRunnerSettings s;
  s.temp_root = LookupEnv("TMPDIR").value_or("");
  // A TMPDIR set to nothing also ends up as "/tmp".
  if (s.temp_root.empty()) s.temp_root = "/tmp";
  return s;
}

std::string ReadHarScriptPath() { return LookupEnv("HAR_SCRIPT_PATH").value_or(""); }

}  // namespace dorrik
