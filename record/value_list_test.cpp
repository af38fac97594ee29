#include "record/value_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>

#include "record/string_list_map.h"

namespace {
thread_local long t_list_allocations = 0;
}  // namespace

// Counts this thread's allocations. Kept out of line: inlined into callers,
// free() on a pointer from operator new reads as a mismatch to the compiler.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++t_list_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dorrik {
namespace {

using ListRef = std::vector<std::string>;

void ExpectSame(const ValueList& v, const ListRef& ref) {
  ASSERT_EQ(v.size(), ref.size());
  ASSERT_EQ(v.empty(), ref.empty());
  ASSERT_TRUE(v == ref);
  ASSERT_EQ(v.ToVector(), ref);
  for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(v[i], ref[i]);
  if (!ref.empty()) {
    ASSERT_EQ(v.front(), ref.front());
    ASSERT_EQ(v.back(), ref.back());
  }
  ASSERT_EQ(ListRef(v.rbegin(), v.rend()), ListRef(ref.rbegin(), ref.rend()));
}

// Random edits, copies, moves and swaps, checked step by step against a
// vector. Lists keep crossing between one value (held in place) and more
// (in a vector), both ways, and values past 15 bytes are in the mix.
TEST(ValueListTest, BehavesAsVectorUnderRandomUse) {
  std::mt19937 rng(11);
  auto text = [&] {
    std::string s(rng() % 3 == 0 ? 40 : 4, 'a');
    s[0] = static_cast<char>('a' + rng() % 26);
    return s;
  };
  ValueList v, other;
  ListRef ref, other_ref;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    const size_t at = ref.empty() ? 0 : rng() % ref.size();
    switch (rng() % 14) {
      case 0:
      case 1: {
        auto s = text();
        v.push_back(s);
        ref.push_back(s);
        break;
      }
      case 2:
        // A value made from the list's own text, as the list grows.
        if (!ref.empty()) {
          v.emplace_back(v[at]);
          ref.emplace_back(ref[at]);
        }
        break;
      case 3: {
        auto s = text();
        v.insert(v.begin() + at, s);
        ref.insert(ref.begin() + at, s);
        break;
      }
      case 4:
        if (!ref.empty()) {
          EXPECT_EQ(v.erase(v.begin() + at) - v.begin(), ref.erase(ref.begin() + at) - ref.begin());
        }
        break;
      case 5:
        if (!ref.empty()) {
          v.pop_back();
          ref.pop_back();
        }
        break;
      case 6: {
        const size_t n = rng() % 3;
        auto s = text();
        v.assign(n, s);
        ref.assign(n, s);
        break;
      }
      case 7: {
        ListRef list(rng() % 3, text());
        v = list;
        ref = list;
        break;
      }
      case 8:
        v.clear();
        ref.clear();
        break;
      case 9: {
        const size_t n = rng() % 4;
        v.resize(n);
        ref.resize(n);
        break;
      }
      case 10: {
        ValueList copy(v);
        ExpectSame(copy, ref);
        other = copy;
        other_ref = ref;
        break;
      }
      case 11: {
        ValueList moved(std::move(v));
        ExpectSame(moved, ref);
        EXPECT_TRUE(v.empty());
        v = std::move(moved);
        break;
      }
      case 12:
        swap(v, other);
        std::swap(ref, other_ref);
        ExpectSame(other, other_ref);
        break;
      case 13:
        v.erase(v.begin(), v.begin() + (ref.empty() ? 0 : at));
        ref.erase(ref.begin(), ref.begin() + (ref.empty() ? 0 : at));
        break;
    }
    ExpectSame(v, ref);
    EXPECT_EQ(v == other, ref == other_ref);
    EXPECT_EQ(v < other, ref < other_ref);
  }
}

// The point of the list: a name with one short value costs the map
// nothing but its own block; a second value then takes one allocation.
TEST(ValueListTest, LoneValueTakesNoAllocation) {
  StringListMap m;
  m["Content-Type"].push_back("text/plain");  // the map's first block
  long before = t_list_allocations;
  m["Host"].emplace_back("shop.example");
  m["Accept"] = {"*/*"};
  StringListMap copy(m);  // its block, and nothing for the values
  EXPECT_EQ(t_list_allocations - before, 1);
  before = t_list_allocations;
  m["Host"].push_back("second.example");
  EXPECT_EQ(t_list_allocations - before, 1);
  EXPECT_EQ(m["Host"], (ListRef{"shop.example", "second.example"}));
  EXPECT_EQ(copy["Host"], (ListRef{"shop.example"}));
}

}  // namespace
}  // namespace dorrik
