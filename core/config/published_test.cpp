#include "core/config/published.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dorrik {
namespace {

struct PublishedVersion {
  int version = 0;
};

std::shared_ptr<const PublishedVersion> PublishedV(int v) { return std::make_shared<const PublishedVersion>(PublishedVersion{v}); }

TEST(PublishedTest, SnapshotFollowsStoresAndKeepsItsValueOtherwise) {
  Published<PublishedVersion> p(PublishedV(1));
  Published<PublishedVersion>::Snapshot s;
  const PublishedVersion* first = p.read(s).get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->version, 1);
  // No store in between: the same value, without a new reference.
  const long uses = p.read(s).use_count();
  EXPECT_EQ(p.read(s).get(), first);
  EXPECT_EQ(p.read(s).use_count(), uses);

  p.store(PublishedV(2));
  EXPECT_EQ(p.read(s)->version, 2);
  EXPECT_EQ(p.load()->version, 2);
  EXPECT_EQ(p.forThread()->version, 2);
  p.store(PublishedV(3));
  EXPECT_EQ(p.forThread()->version, 3);
}

TEST(PublishedTest, EmptyValueIsPublishedToo) {
  Published<PublishedVersion> p(nullptr);
  Published<PublishedVersion>::Snapshot s;
  EXPECT_EQ(p.read(s), nullptr);
  p.store(PublishedV(7));
  ASSERT_NE(p.read(s), nullptr);
  EXPECT_EQ(p.read(s)->version, 7);
  p.store(nullptr);
  EXPECT_EQ(p.read(s), nullptr);
}

// One snapshot read from several instances (a table of rows, a value
// rebuilt at the address of a destroyed one) must never answer another
// instance's value: the numbers are unique in the process.
TEST(PublishedTest, SnapshotNeverTakesAnotherInstancesValue) {
  Published<PublishedVersion> a(PublishedV(1));
  Published<PublishedVersion> b(PublishedV(2));
  Published<PublishedVersion>::Snapshot s;
  EXPECT_EQ(a.read(s)->version, 1);
  EXPECT_EQ(b.read(s)->version, 2);
  a.store(PublishedV(10));
  b.store(PublishedV(20));
  EXPECT_EQ(a.read(s)->version, 10);
  EXPECT_EQ(b.read(s)->version, 20);
  EXPECT_EQ(a.forThread()->version, 10);
  EXPECT_EQ(b.forThread()->version, 20);

  // The same storage, destroyed and built again with the same number of
  // stores behind it.
  alignas(Published<PublishedVersion>) unsigned char storage[sizeof(Published<PublishedVersion>)];
  auto* first = new (storage) Published<PublishedVersion>(PublishedV(100));
  EXPECT_EQ(first->read(s)->version, 100);
  first->~Published();
  auto* second = new (storage) Published<PublishedVersion>(PublishedV(200));
  EXPECT_EQ(second->read(s)->version, 200);
  second->~Published();
}

TEST(PublishedTest, OutdatedValueIsReleasedAtTheSnapshotsNextRead) {
  Published<PublishedVersion> p(PublishedV(1));
  Published<PublishedVersion>::Snapshot s;
  std::weak_ptr<const PublishedVersion> old = p.read(s);
  p.store(PublishedV(2));
  EXPECT_FALSE(old.expired());  // the snapshot still holds it
  EXPECT_EQ(p.read(s)->version, 2);
  EXPECT_TRUE(old.expired());
}

// Readers on several threads while a writer publishes: each sees the
// versions in order, never a torn or freed value, and ends on the last.
TEST(PublishedTest, ReadersSeeVersionsInOrderWhileAWriterPublishes) {
  constexpr int kLast = 2000;
  Published<PublishedVersion> p(PublishedV(0));
  std::atomic<bool> done{false};
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      Published<PublishedVersion>::Snapshot s;
      int seen = 0;
      auto check = [&](int v) {
        if (v < seen) out_of_order.fetch_add(1);
        seen = v;
      };
      while (!done.load(std::memory_order_acquire)) {
        check(p.read(s)->version);
        check(p.forThread()->version);
      }
      check(p.read(s)->version);
      check(p.forThread()->version);
      if (seen != kLast) out_of_order.fetch_add(1);
    });
  }
  for (int v = 1; v <= kLast; ++v) p.store(PublishedV(v));
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_EQ(out_of_order.load(), 0);
}

}  // namespace
}  // namespace dorrik
