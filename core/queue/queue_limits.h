// The two limits of the overload test, read at every test so that a policy
// reload takes effect at once.
#pragma once

#include <cstdint>

namespace dorrik {

// MAX_SAAS_QUEUE_HOLDING_CAP of the environment settings: one cap for
// every queue a connector drains; 0 switches culling off.
uint64_t QueueHoldingCap();
// QueueWatermark of the global configuration in force (0: off).
uint64_t QueueWatermark();

// Tests: fixed limits instead of the settings; `active` false restores them.
void SetQueueLimitsForTest(bool active, uint64_t cap = 0, uint64_t watermark = 0);

}  // namespace dorrik
