// The periodic statistics: once per statistics interval (and whenever an
// operator asks), one statistics message per application goes on the cloud
// queue, for the cloud connector to post to the statistics API. Only the
// default application's message carries the debug statistics dump, the
// NGINX and sniffer totals and the sensor list.
//
// Runs never interleave: the tick and the operator's command take turns.
#pragma once

#include <cstdint>
#include <string>

#include "core/settings/stats_settings.h"

namespace dorrik {

// Keeps the settings; called once at start-up before the first tick.
void InitStatsPeriodic(StatsSettings settings);
const StatsSettings& StatsPeriodicSettings();

// The periodic step. Relay mode: only the relay sensor statistics. Other
// modes: accumulates the NGINX and sniffer totals, then one message per
// application of the policy, in list order, except "global" and
// "app_domain_config".
void StatsPeriodic();

// Builds, serialises and queues one application's message. The statistics
// records are reset after the message that carries them (the default
// application's), unless DISABLE_CLEAR_CONTROLLER_STATS_ON_SEND is "true".
void CreateSendStatsMsg(const std::string& app);

// The sequence number of the last message built; 0 before the first.
uint64_t StatsSequence();

}  // namespace dorrik
