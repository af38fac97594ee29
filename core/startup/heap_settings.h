// How the C heap keeps memory it has touched.
//
// glibc's defaults suit short programs: a thread's arena gives its free top
// back to the kernel as soon as it passes 128 KiB, and blocks from 128 KiB
// up are mapped and unmapped one by one until a large free raises those
// marks. A daemon that allocates and frees the same working set for every
// record then pays a page fault (and, in a virtual machine that shadows page
// tables, a trap) for each page it gets back from the kernel again. The
// start-up sets the marks glibc would reach after its first large free (mmap
// threshold 32 MiB, trim threshold twice that), so that an arena keeps up to
// its peak working set mapped. Memory an idle daemon no longer needs is still
// given back by the release command (malloc_trim).
#pragma once

#include <optional>
#include <string>

namespace dorrik {

inline constexpr int kHeapMmapThreshold = 32 << 20;
inline constexpr int kHeapTrimThreshold = 64 << 20;

// Applies the marks once, before the pools start. A mark the operator has
// already set through GLIBC_TUNABLES or MALLOC_*_ variables is left as set.
// Answers an error text when glibc refuses a mark (the default then stays);
// does nothing in sanitizer builds, whose allocators are not glibc's.
std::optional<std::string> ConfigureHeap();

}  // namespace dorrik
