// The policy-load failure counters: a fresh record for each policy update,
// not touched by the statistics reset.
#pragma once

#include "core/stats/stats_records.h"
#include "core/stats/swapped_record.h"

namespace dorrik {

namespace stats_detail {
inline stats::SwappedRecord<ConfigLoadFlags> g_config_load_flags;
}

inline ConfigLoadFlags& CurrentConfigLoadFlags() { return stats_detail::g_config_load_flags.Current(); }
// Called by the policy loader at the start of each update, on the main loop.
inline void NewConfigLoadFlags() { stats_detail::g_config_load_flags.Replace(); }

}  // namespace dorrik
