// Each layer's part of the start-up wiring: fills the seams through which
// lower layers call it. Called by main before the start-up runs.
#pragma once

#include "core/startup/startup.h"

namespace dorrik {

// Normalization, the common upload fields, the connectors and the exit drain.
void WireUpload(StartupSeams& seams);

// The module registry, the policy hand-off to the modules and the tick.
void WirePipeline(StartupSeams& seams);
// The transaction table's scan clock starts with the main loop.
void PipelineBeforeMainLoop();
// The intake listeners and the log-processor pool.
void WireIntake(StartupSeams& seams);
// The rules filter: its module row, the application detection hook and
// its operator commands.
void WireRulesFilter(StartupSeams& seams);
// The in-line checks: Envoy ext_authz and the NGINX auth route.
void WireInline(StartupSeams& seams);
// The request/response merge and its self-test command.
void WireMerge(StartupSeams& seams);
// The session module: its row slots, the upload's per-API table from its
// policy objects, and the session cache commands.
void WireIdentity(StartupSeams& seams);
// The threat-detection modules' rows (IP reputation, OpenAPI validation).
void WireDetection(StartupSeams& seams);

}  // namespace dorrik
