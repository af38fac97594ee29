// The smart engine's deep-parse switch, one process-wide boolean.
//
// When on, the form-to-JSON conversion reads every form value that looks
// like a JSON object (or a list of objects) as JSON instead of text. The
// main loop sets it on every global policy update; record workers only read
// it, so a relaxed atomic is enough: a record sees the old or the new value.
#pragma once

#include "core/policy/policy.h"

namespace dorrik {

bool DeepParseEnabled();
void SetDeepParseEnabled(bool on);

// Sets the switch from the global policy object: on exactly when
// "global.smartdetection.deepParseEnabled" holds "yes".
void smartDetectionUpdateDeepParseEnabled(const SystemPolicyObject& global);

}  // namespace dorrik
