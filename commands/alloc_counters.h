// Allocation counts of the whole process, for the memory commands.
//
// glibc's malloc reports sizes (mallinfo2) but no counts, so this file puts a
// thin counting layer in front of it: malloc, free and their relatives are
// defined here and forward to glibc's own entry points (__libc_malloc and
// friends). Every allocation of the process, C and C++ alike, passes through.
//
// Cost: each thread owns one counter slot and updates it with plain relaxed
// loads and stores (no locked instruction); a reader sums the slots on
// demand. Threads past the slot count share one last slot, updated with
// atomic adds.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns malloc; the
// layer is left out and `AllocCountingActive()` is false (all counts 0).
#pragma once

#include <cstdint>

namespace dorrik::commands {

struct AllocCounters {
  uint64_t Mallocs = 0;     // allocations since the start of the process
  uint64_t Frees = 0;       // frees of non-null pointers
  uint64_t TotalBytes = 0;  // bytes asked for by all allocations, a running total
};

bool AllocCountingActive();
AllocCounters ReadAllocCounters();

}  // namespace dorrik::commands
