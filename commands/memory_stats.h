// Memory figures of the process for the memory commands, from the C
// allocator's own statistics.
#pragma once

#include <cstdint>
#include <string>

namespace dorrik::commands {

struct AllocSizeType {
  uint64_t Alloc = 0;         // bytes in allocated blocks (heap and mmap)
  uint64_t TotalAlloc = 0;    // bytes the allocator holds from the system
  uint64_t Mallocs = 0;       // not counted by the allocator: 0
  uint64_t Frees = 0;         // not counted by the allocator: 0
  uint64_t HeapAlloc = 0;     // bytes in allocated heap blocks
  uint64_t HeapIdle = 0;      // free bytes kept in the heap
  uint64_t HeapInuse = 0;     // heap bytes obtained from the system
  uint64_t HeapReleased = 0;  // releasable free bytes at the top of the heap
  uint64_t HeapObjects = 0;   // not counted by the allocator: 0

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
