// The limits of the upload queues: the two of the overload test, read at
// every test so that a policy reload takes effect at once, and the byte
// bound, read at every element added.
#pragma once

#include <cstdint>

namespace dorrik {

// MAX_SAAS_QUEUE_HOLDING_CAP of the environment settings: one cap for
// every queue a connector drains; 0 switches culling off.
uint64_t QueueHoldingCap();
// QueueWatermark of the global configuration in force (0: off).
uint64_t QueueWatermark();
// MAX_SAAS_QUEUE_HOLDING_BYTES of the environment settings: the bytes each
// upload queue's elements may hold together; 0 switches the bound off.
uint64_t QueueHoldingBytes();

// Tests: fixed limits instead of the settings; `active` false restores them.
// The byte bound is off unless given.
void SetQueueLimitsForTest(bool active, uint64_t cap = 0, uint64_t watermark = 0, uint64_t bytes = 0);

}  // namespace dorrik
