// Giving memory back to the system after a burst of large payloads.
//
// glibc keeps what the daemon frees in its arenas for the next allocation
// (heap_settings.h sets its marks high on purpose), so after a burst of
// large gRPC messages, decoded bodies or S3 objects the resident size stays
// at the burst's peak. The places that free such a payload say so here;
// once the frees add up to kHeapTrimAfter bytes and a second passes without
// another, a thread of its own ("dk-heaptrim") gives the free pages back
// (malloc_trim), as the release command does. Trimming waits for the quiet
// so that a burst still running does not fault its pages in again.
//
//   frame.Clear();
//   NoteLargeFree(frame_bytes);
//
// Thread-safe. The thread starts at the first free that counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dorrik {

// A free smaller than this is not counted: the arenas keep it for reuse.
inline constexpr size_t kLargeFree = size_t{1} << 20;
inline constexpr size_t kHeapTrimAfter = size_t{32} << 20;

void NoteLargeFree(size_t bytes);

// The trims done so far; the quiet time before one (a second, shorter in
// tests).
uint64_t HeapTrims();
void SetHeapTrimQuiet(std::chrono::milliseconds quiet);

}  // namespace dorrik
