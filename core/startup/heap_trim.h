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
// What is freed without a note (records once uploaded, the batches that
// carried them, many small payloads) is found by the resident size: once
// StartHeapWatch ran, the thread reads it every kResidentLook, and when it
// has grown by kResidentGrowth past what it was after the last trim, then
// stopped growing for a look in which the process used under a tenth of a
// processor, it trims (under a steady load the freed pages would only be
// faulted in again). A trim that gives nothing back (the
// memory is in use) moves the mark up, so a working set that stays large is
// not trimmed again and again.
//
// Thread-safe. The thread starts at StartHeapWatch or at the first free
// that counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace dorrik {

// A free smaller than this is not counted: the arenas keep it for reuse.
inline constexpr size_t kLargeFree = size_t{1} << 20;
inline constexpr size_t kHeapTrimAfter = size_t{32} << 20;
inline constexpr size_t kResidentGrowth = size_t{64} << 20;
inline constexpr std::chrono::milliseconds kResidentLook{2000};

void NoteLargeFree(size_t bytes);
void StartHeapWatch();

// The trims done so far; the quiet time before one (a second, shorter in
// tests).
uint64_t HeapTrims();
void SetHeapTrimQuiet(std::chrono::milliseconds quiet);
// For tests: how often the resident size is read and what reads it (null:
// the process's own, from /proc/self/statm). Starts the watch; a `look`
// of zero ends it.
void SetResidentWatch(std::chrono::milliseconds look, std::function<size_t()> resident);

}  // namespace dorrik
