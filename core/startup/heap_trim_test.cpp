#include "core/startup/heap_trim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace dorrik {
namespace {

bool TrimsReach(uint64_t n) {
  for (int i = 0; i < 300 && HeapTrims() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return HeapTrims() >= n;
}

// Small frees never trim; large ones trim once they add up, after the
// quiet time, and once for the whole burst.
TEST(HeapTrim, LargeFreesTrimOnceQuiet) {
  SetHeapTrimQuiet(std::chrono::milliseconds(300));
  const uint64_t before = HeapTrims();
  for (int i = 0; i < 100; ++i) NoteLargeFree(kLargeFree - 1);
  NoteLargeFree(kHeapTrimAfter / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(HeapTrims(), before);  // below the sum

  NoteLargeFree(kHeapTrimAfter / 2);
  NoteLargeFree(kHeapTrimAfter);
  EXPECT_EQ(HeapTrims(), before);  // not before the quiet time
  ASSERT_TRUE(TrimsReach(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(HeapTrims(), before + 1);
  SetHeapTrimQuiet(std::chrono::seconds(1));
}

}  // namespace
}  // namespace dorrik
