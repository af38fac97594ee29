// Where a batch of converted sniffer transactions goes, fixed by the run
// mode at start: through the pipeline here (local), to the remote
// controller as one JSON list of kong_log (relay), or to it one simulated
// F5 record at a time (relay with the F5 simulation).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "intake/kong/kong_log.h"
#include "intake/sniffer/sniffer_options.h"

namespace dorrik {

// Done with the records when it returns. Locally each record runs the
// pipeline on the sniffer's worker pool; while the pool's queue is full
// this waits, so the reader stops reading and the kernel holds the sensor
// back: nothing is dropped and memory stays bounded.
void processKongLogs(std::vector<kong_log>& logs, const SnifferOptions& options);

// Relay mode: one batch's JSON list of kong_log, queued for the remote
// controller as one relay record.
void processRelayList(std::string list);

// At exit: waits up to `limit` for the local records handed over to finish
// the pipeline; answers whether they did.
bool WaitSnifferRecordsIdle(std::chrono::milliseconds limit);

}  // namespace dorrik
