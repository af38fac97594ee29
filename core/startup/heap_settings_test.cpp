#include "core/startup/heap_settings.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <thread>
#include <vector>

namespace dorrik {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

// Runs fn on a thread of its own, so that it works in a thread arena as the
// daemon's pools do, not in the main one.
template <class Fn>
void OnNewThread(Fn fn) {
  std::thread(fn).join();
}

TEST(HeapSettingsTest, ThreadArenasKeepTheirFreedPages) {
  ASSERT_EQ(ConfigureHeap(), std::nullopt);
  if (!kGlibcHeap) GTEST_SKIP() << "sanitizer allocators are not glibc's";

  // 16 MiB of record-sized blocks, then all freed: the arena keeps them
  // (with glibc's default marks it gives about half of them back).
  OnNewThread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 4096; ++i) blocks.push_back(malloc(4000));
    const size_t held = mallinfo2().arena;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) free(*it);
    EXPECT_GE(mallinfo2().arena + (1 << 20), held) << "the arena gave its free top back";
  });

  // Applying the marks again is harmless.
  EXPECT_EQ(ConfigureHeap(), std::nullopt);
}

}  // namespace
}  // namespace dorrik
