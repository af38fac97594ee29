#include "core/startup/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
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

// Memory freed without a note: a resident size that grew by the growth
// mark trims once it holds still for a look, and once only while it stays
// there (the trim gave nothing back: the mark moves up).
TEST(HeapTrim, AResidentSizeThatGrewAndStoppedTrims) {
  std::atomic<size_t> rss{size_t{100} << 20};
  SetResidentWatch(std::chrono::milliseconds(20), [&] { return rss.load(); });
  auto looks = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  looks();
  const uint64_t before = HeapTrims();
  rss += kResidentGrowth / 2;
  looks();
  EXPECT_EQ(HeapTrims(), before);  // below the mark
  rss += kResidentGrowth;
  ASSERT_TRUE(TrimsReach(before + 1));
  looks();
  looks();
  EXPECT_EQ(HeapTrims(), before + 1);  // nothing given back: the mark moved up
  rss += kResidentGrowth;
  ASSERT_TRUE(TrimsReach(before + 2));
  SetResidentWatch(std::chrono::milliseconds(0), nullptr);
}

}  // namespace
}  // namespace dorrik
