// Memory figures of the process for the memory commands, from the C
// allocator's own statistics.
#pragma once

#include <cstdint>
#include <string>

namespace dorrik::commands {

// The figures of "dp-memstats" and its relatives. Sizes come from glibc's
// mallinfo2 and malloc_info, counts from the counting layer
// (commands/alloc_counters.h).
struct AllocSizeType {
  uint64_t Alloc = 0;         // bytes in allocated blocks (heap and mmap)
  uint64_t TotalAlloc = 0;    // bytes allocated since the start, a running total
  uint64_t Mallocs = 0;       // allocations since the start
  uint64_t Frees = 0;         // frees since the start
  uint64_t HeapAlloc = 0;     // bytes in allocated heap blocks
  uint64_t HeapIdle = 0;      // free bytes kept in the heap
  uint64_t HeapInuse = 0;     // heap bytes obtained from the system
  uint64_t HeapReleased = 0;  // heap bytes given back to the system since the heap's peak
  uint64_t HeapObjects = 0;   // live allocations: Mallocs - Frees

  std::string ToJson() const;
  // "{Alloc:1 TotalAlloc:2 ...}"
  std::string ToText() const;
};

AllocSizeType ReadAllocSize();

// Field by field a - b, wrapping like unsigned arithmetic does.
AllocSizeType Difference(const AllocSizeType& a, const AllocSizeType& b);

// Returns free memory to the system now.
void ReleaseFreeMemory();

}  // namespace dorrik::commands
