/*
 * Checks that the cache answers by where a value lives and not by its text, that results stay at
 * their addresses while the table grows, and that clearing hides old entries although their
 * storage is reused. The tests collect value references from a real map, insert a result for one
 * chain and look it up again.
 */
#include "brackwin/internal/brackwinwaf/transformation_cache.h"

#include <gtest/gtest.h>

#include "brackwin/internal/collections/map.h"

namespace brackwin::brackwinwaf {
namespace {

// The key must hold exactly one value. The reference identifies text inside the map, so the map
// must outlive its use.
collection::ValueRef Ref(const collections::Map& m, std::string_view key) {
  collection::ValueList list;
  m.CollectString(key, list);
  EXPECT_EQ(list.size(), 1u);
  return list[0];
}

TEST(TransformationCache, FoundByValueIdentityAndChain) {
  collections::Map args(variables::ArgsGet);
  args.Add("a", "same");
  args.Add("b", "same");
  TransformationCache cache;
  const auto a = Ref(args, "a");
  EXPECT_EQ(cache.Find(a, 1), nullptr);
  // A literal outlives the cache, so the view needs no backing in `owned`.
  cache.Insert(a, 1).text = "SAME";
  ASSERT_NE(cache.Find(Ref(args, "a"), 1), nullptr);
  EXPECT_EQ(cache.Find(Ref(args, "a"), 1)->text, "SAME");
  EXPECT_EQ(cache.Find(a, 2), nullptr) << "another chain";
  EXPECT_EQ(cache.Find(Ref(args, "b"), 1), nullptr) << "another value, whatever its text";

  // A write to the collection makes every earlier entry unreachable.
  args.SetIndex("a", 0, "same");
  // The text written back is the same, yet the lookup misses because the fresh reference carries a
  // newer write count.
  EXPECT_EQ(cache.Find(Ref(args, "a"), 1), nullptr);

  // Copied values have no identity.
  collection::ValueList copies;
  copies.AddCopy(variables::Tx, "k", "k", "v");
  EXPECT_EQ(cache.Find(copies[0], 1), nullptr);

  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.Find(Ref(args, "b"), 1), nullptr);
}

TEST(TransformationCache, ManyEntriesStayFindableAndInPlace) {
  collections::Map args(variables::ArgsPost);
  for (int i = 0; i < 3000; ++i) args.Add("k" + std::to_string(i), "v" + std::to_string(i));
  TransformationCache cache;
  collection::ValueList all;
  args.CollectAll(all);
  std::vector<const TransformationValue*> stored;
  for (const auto& v : all) {
    TransformationValue& e = cache.Insert(v, 7);
    // `owned` is filled before `text` views it; changing it afterwards could leave the view
    // dangling.
    e.owned = std::string(v.Value) + "!";
    e.text = e.owned;
    stored.push_back(&e);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    const TransformationValue* hit = cache.Find(all[i], 7);
    // The same address is expected although 3000 entries make the table grow from 256 to 8192
    // slots: growing rebuilds the slots and leaves the entries in place.
    ASSERT_EQ(hit, stored[i]);
    EXPECT_EQ(hit->text, std::string(all[i].Value) + "!");
  }
  // Large phases give their storage back; the cache still works after.
  cache.Clear();
  cache.Insert(all[0], 7).text = "x";
  EXPECT_EQ(cache.Find(all[0], 7)->text, "x");
}

// Emptying leaves the slots as they were: entries reused by a later phase
// sit at other slots, and no stale slot may answer or hide one of them.
TEST(TransformationCache, ClearedCacheAnswersOnlyWhatWasStoredSince) {
  collections::Map args(variables::ArgsGet);
  for (int i = 0; i < 300; ++i) args.Add("k" + std::to_string(i), "v");
  collection::ValueList all;
  args.CollectAll(all);
  TransformationCache cache;
  for (int round = 0; round < 40; ++round) {
    cache.Clear();
    // A chain id returns every third round, so round 3 asks with the very keys that round 0
    // stored.
    const int chain = round % 3;
    // Selects a changing share of the values: round 0 keeps remainder 0 only (i = 0, 5, 10), round
    // 3 keeps four in five.
    auto stored = [&](size_t i) { return (i * 7 + static_cast<size_t>(round)) % 5 < static_cast<size_t>(1 + round % 4); };
    for (size_t i = all.size(); i-- > 0;) {
      if (!stored(i)) continue;
      // Insert does not look for an existing key, so absence is checked first.
      ASSERT_EQ(cache.Find(all[i], chain), nullptr) << "round " << round << " value " << i;
      TransformationValue& e = cache.Insert(all[i], chain);
      e.owned = std::to_string(round) + ":" + std::to_string(i);
      e.text = e.owned;
    }
    for (size_t i = 0; i < all.size(); ++i) {
      const TransformationValue* hit = cache.Find(all[i], chain);
      if (!stored(i)) {
        EXPECT_EQ(hit, nullptr) << "round " << round << " value " << i;
      } else {
        ASSERT_NE(hit, nullptr) << "round " << round << " value " << i;
        // The round number in the text exposes an answer left over from an earlier round with the
        // same key.
        EXPECT_EQ(hit->text, std::to_string(round) + ":" + std::to_string(i));
      }
      for (int other = 0; other < 3; ++other) {
        if (other != chain) {
          EXPECT_EQ(cache.Find(all[i], other), nullptr);
        }
      }
    }
  }
}

}  // namespace
}  // namespace brackwin::brackwinwaf
