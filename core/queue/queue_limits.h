// The two limits of the overload test, read at every test so that a policy
// reload takes effect at once.
#pragma once

#include <cstdint>

namespace dorrik {

// MAX_SAAS_QUEUE_HOLDING_CAP: one cap for every queue a connector drains;
// 0 switches culling off.
uint64_t QueueHoldingCap();
// The policy's "queue-watermark" (0: off).
uint64_t QueueWatermark();

// The global configuration publishes its watermark reader here (a plain
// function: the test reads it without a lock).
void SetQueueWatermarkReader(uint64_t (*reader)());

// Tests: fixed limits instead of the settings; `active` false restores them.
void SetQueueLimitsForTest(bool active, uint64_t cap = 0, uint64_t watermark = 0);

}  // namespace dorrik
