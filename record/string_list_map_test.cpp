#include "record/string_list_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace dorrik {
namespace {

using Reference = std::map<std::string, std::vector<std::string>, std::less<>>;

void ExpectSame(const StringListMap& m, const Reference& ref) {
  ASSERT_EQ(m.size(), ref.size());
  auto r = ref.begin();
  for (const auto& [name, values] : m) {
    ASSERT_EQ(name, r->first);
    ASSERT_EQ(values, r->second);
    ++r;
  }
  auto rr = ref.rbegin();
  for (auto it = m.rbegin(); it != m.rend(); ++it, ++rr) ASSERT_EQ(it->first, rr->first);
}

// Random inserts, appends, erases, look-ups, copies and moves, checked
// step by step against std::map. Names past 15 bytes are in the mix, and
// so are enough names to fill several blocks and reuse erased slots. The
// wide runs take maps past kIndexFrom names into the search tree, and
// (every other round) back to the table through clear().
TEST(StringListMapTest, BehavesAsStdMapUnderRandomUse) {
  struct Run {
    unsigned names;
    int rounds;
    int steps;
  };
  for (const Run run : {Run{48, 40, 400}, Run{1500, 4, 3000}}) {
    SCOPED_TRACE(run.names);
    std::mt19937 rng(7);
    bool went_past = false;
    for (int round = 0; round < run.rounds; ++round) {
      StringListMap m;
      Reference ref;
      for (int step = 0; step < run.steps; ++step) {
        std::string key = "k" + std::to_string(rng() % run.names);
        if (rng() % 3 == 0) key += std::string(20, 'x');
        std::string value = std::to_string(step);
        switch (rng() % 8) {
          case 0:
          case 1:
            m[key].push_back(value);
            ref[key].push_back(value);
            break;
          case 2:
            m[std::string_view(key)].push_back(value);
            ref[key].push_back(value);
            break;
          case 3: {
            auto a = m.try_emplace(key, 1, value);
            auto b = ref.try_emplace(key, 1, value);
            ASSERT_EQ(a.second, b.second);
            ASSERT_EQ(a.first->second, b.first->second);
            break;
          }
          case 4:
            ASSERT_EQ(m.erase(key), ref.erase(key));
            break;
          case 5: {
            auto a = m.lower_bound(key);
            auto b = ref.lower_bound(key);
            ASSERT_EQ(a == m.end(), b == ref.end());
            if (b != ref.end()) {
              ASSERT_EQ(a->first, b->first);
            }
            auto c = m.upper_bound(key);
            auto d = ref.upper_bound(key);
            ASSERT_EQ(c == m.end(), d == ref.end());
            if (d != ref.end()) {
              ASSERT_EQ(c->first, d->first);
            }
            break;
          }
          case 6:
            if (!ref.empty()) {
              auto it = m.begin();
              std::advance(it, static_cast<long>(rng() % m.size()));
              ref.erase(it->first);
              m.erase(it);
            }
            break;
          default:
            ASSERT_EQ(m.contains(key), ref.contains(key));
            ASSERT_EQ(m.count(key), ref.count(key));
        }
        if (step % 97 == 0) {
          StringListMap copy = m;
          ASSERT_TRUE(copy == m);
          StringListMap moved = std::move(copy);
          EXPECT_TRUE(copy.empty());
          m = moved;
          m = std::move(moved);
        }
        ExpectSame(m, ref);
        went_past |= m.size() > StringListMap::kIndexFrom;
      }
      if (round % 2) {
        m.clear();
        EXPECT_TRUE(m.empty());
        EXPECT_EQ(m.begin(), m.end());
        m["after-clear"].push_back("v");
        ExpectSame(m, Reference{{"after-clear", {"v"}}});
      }
    }
    EXPECT_EQ(went_past, run.names > StringListMap::kIndexFrom);
  }
}

// What std::map promises and callers may lean on: an entry stays where it
// is while others come and go, and moving or swapping whole maps keeps it.
TEST(StringListMapTest, EntriesStayPutAcrossInsertsErasesMovesAndSwaps) {
  StringListMap m;
  auto& kept = m["m-kept"];
  auto kept_it = m.find("m-kept");
  for (int i = 0; i < 200; ++i) m["n" + std::to_string(i)].push_back("v");
  for (int i = 0; i < 200; i += 2) m.erase("n" + std::to_string(i));
  for (int i = 0; i < 100; ++i) m["p" + std::to_string(i)];
  kept.push_back("here");
  EXPECT_EQ(&m.at("m-kept"), &kept);
  EXPECT_EQ(kept_it->second.front(), "here");

  StringListMap moved = std::move(m);
  EXPECT_EQ(&moved.at("m-kept"), &kept);
  StringListMap other{{"a", {"1"}}};
  auto& a = other.at("a");
  swap(moved, other);
  EXPECT_EQ(&other.at("m-kept"), &kept);
  EXPECT_EQ(&moved.at("a"), &a);
  EXPECT_EQ(moved.size(), 1u);
}

// A reserved map behaves as any other: the reserved block fills, then the
// map grows past it, erases and reuses slots, crosses into the search tree
// and back, and keeps its entries where they are; reserving a map that has
// a block already, or for a few names, changes nothing.
TEST(StringListMapTest, ReservedMapsBehaveAsOthers) {
  for (size_t reserved : {0u, 3u, 6u, 7u, 40u, 1000u}) {
    SCOPED_TRACE(reserved);
    StringListMap m;
    Reference ref;
    m.reserve(reserved);
    auto& first = m["k000"];
    ref["k000"];
    for (int i = 1; i < 400; ++i) {  // some 320 names: past kIndexFrom
      const std::string name = "k" + std::to_string(1000 + (i * 37) % 1000);
      m[name].push_back(std::to_string(i));
      ref[name].push_back(std::to_string(i));
      if (i % 5 == 0) {
        m.erase(name);
        ref.erase(name);
      }
      if (i == 6 || i == 41) {
        ASSERT_NO_FATAL_FAILURE(ExpectSame(m, ref));
      }
    }
    first.push_back("kept");
    ref["k000"].push_back("kept");
    m.reserve(5000);  // a map with a block is left as it is
    ASSERT_NO_FATAL_FAILURE(ExpectSame(m, ref));
    EXPECT_EQ(&m.at("k000"), &first);
    m.clear();
    ref.clear();
    m["again"].push_back("1");
    ref["again"].push_back("1");
    ASSERT_NO_FATAL_FAILURE(ExpectSame(m, ref));
  }
}

// Names that come in order go to the end, past the table into the search
// tree; a name equal to the last one finds it; one that sorts between the
// last two, a prefix of the last, an empty name and bytes past 0x7f still
// go in their place.
TEST(StringListMapTest, NamesInOrderAndOutOfIt) {
  StringListMap m;
  Reference ref;
  auto add = [&](const std::string& name, const std::string& value) {
    m[name].push_back(value);
    ref[name].push_back(value);
  };
  for (int i = 0; i < 300; ++i) {  // past kIndexFrom
    const std::string name = "h" + std::to_string(1000 + i);
    add(name, "a");
    if (i % 7 == 0) add(name, "again");
    if (i % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(ExpectSame(m, ref));
    }
  }
  for (const char* name : {"h1299", "h1298x", "h129", "", "h2", "\xc3\xa9", "a", "h13"}) add(name, "late");
  ASSERT_NO_FATAL_FAILURE(ExpectSame(m, ref));

  StringListMap few;
  Reference few_ref;
  for (const char* name : {"Content-Type", "Content-Length", "Host", "Host", "User-Agent", "Accept", "X"}) {
    auto a = few.try_emplace(name, 1, "v");
    auto b = few_ref.try_emplace(name, 1, "v");
    EXPECT_EQ(a.second, b.second) << name;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectSame(few, few_ref));
}

TEST(StringListMapTest, MapInterface) {
  StringListMap m{{"b", {"1"}}, {"a", {"2", "3"}}, {"b", {"ignored"}}};
  EXPECT_EQ(m, (StringListMap{{"a", {"2", "3"}}, {"b", {"1"}}}));
  EXPECT_FALSE(m.emplace("a", std::vector<std::string>{"x"}).second);
  EXPECT_TRUE(m.insert({"c", {"4"}}).second);
  m.insert_or_assign("c", std::vector<std::string>{"5"});
  EXPECT_EQ(m.at("c"), std::vector<std::string>{"5"});
  EXPECT_THROW(m.at("missing"), std::out_of_range);
  const StringListMap& cm = m;
  StringListMap::const_iterator it = cm.find("b");
  ASSERT_NE(it, cm.end());
  EXPECT_EQ(it->second.front(), "1");
  EXPECT_EQ(std::prev(m.end())->first, "c");
  auto [lo, hi] = m.equal_range("b");
  EXPECT_EQ(std::distance(lo, hi), 1);
  EXPECT_EQ(m.erase(m.begin(), m.find("c"))->first, "c");
  EXPECT_EQ(m.size(), 1u);
  // An empty name and names that only differ past a shared prefix sort as
  // std::string does.
  m[""].push_back("empty");
  m["cc"];
  std::vector<std::string> names;
  for (const auto& [name, values] : m) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "c", "cc"}));
}

// FirstValue tells a name without values from an empty first value, and
// finds names given as literals or views; look-ups keep the name's case.
TEST(StringListMapTest, FirstValueOfAName) {
  StringListMap m;
  m["Empty"];
  m["Blank"].push_back("");
  m["Two"].push_back("first");
  m["Two"].push_back("second");
  EXPECT_EQ(FirstValue(m, "Absent"), nullptr);
  EXPECT_EQ(FirstValue(m, "Empty"), nullptr);
  ASSERT_NE(FirstValue(m, "Blank"), nullptr);
  EXPECT_EQ(*FirstValue(m, "Blank"), "");
  ASSERT_NE(FirstValue(m, std::string_view("Two")), nullptr);
  EXPECT_EQ(*FirstValue(m, std::string("Two")), "first");
  EXPECT_EQ(FirstValue(m, "two"), nullptr);
  // The pointer is the stored value itself, good while the entry stays.
  EXPECT_EQ(FirstValue(m, "Two"), &m.find("Two")->second.front());
}

}  // namespace
}  // namespace dorrik
