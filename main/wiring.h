// Each layer's part of the start-up wiring: fills the seams through which
// lower layers call it. Called by main before the start-up runs.
#pragma once

#include "core/startup/startup.h"

namespace dorrik {

// Normalization, the common upload fields, the connectors and the exit drain.
void WireUpload(StartupSeams& seams);

}  // namespace dorrik
