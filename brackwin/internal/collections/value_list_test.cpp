/*
 * Tests that collecting into a ValueList gives the same answers as the Find calls, that views and
 * copies are chosen by variable, that writes change the version, and that copied texts stay intact
 * while the list grows or is reused. The first two tests share a fixture of small argument
 * collections; the others build their own data.
 */
#include "brackwin/internal/collections/value_list.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "brackwin/internal/collections/concat.h"
#include "brackwin/internal/collections/map.h"
#include "brackwin/internal/collections/named_collection.h"
#include "brackwin/internal/collections/single.h"
#include "brackwin/internal/collections/size_collection.h"

namespace brackwin::collections {
namespace {

using collection::ValueList;
using types::MatchData;

// The list read back as match data, to compare with the Find* answers.
std::vector<MatchData> AsMatches(const ValueList& list) {
  // The texts are copied into the match data, so the result does not depend on the list or on the
  // collections behind it.
  std::vector<MatchData> out;
  for (const auto& v : list) {
    MatchData md;
    md.Variable_ = v.Variable;
    md.Key_.assign(v.Key);
    md.Value_.assign(v.Value);
    out.push_back(std::move(md));
  }
  return out;
}

// Member order matters: the combined, names and size collections hold pointers to get, post and
// path, so those are declared first and destroyed last.
struct Fixture {
  NamedCollection get{variables::ArgsGet};
  NamedCollection post{variables::ArgsPost};
  NamedCollection path{variables::ArgsPath};
  ConcatKeyed args{variables::Args, {&get, &post, &path}};
  std::unique_ptr<NamedCollectionNames> get_names = get.Names(variables::ArgsGetNames);
  std::unique_ptr<NamedCollectionNames> path_names = path.Names(variables::ArgsNames);
  ConcatCollection names{variables::ArgsNames, {get_names.get(), path_names.get()}};
  SizeCollection size{variables::ArgsCombinedSize, {&get, &post}};
  Single uri{variables::RequestUri};

  Fixture() {
    get.Add("Id", "1");
    // Differs from the key above only in letter case, so both values fall under one lookup key
    // while each keeps its own key text.
    get.Add("id", "2");
    get.Add("Lang", "en");
    post.Add("comment", "hello");
    path.Add("Seg", "x");
    uri.Set("/a?b");
  }
};

TEST(ValueList, CollectAnswersAsFind) {
  Fixture f;
  const RE2 rx("^(id|seg)");
  struct Case {
    const char* name;
    std::function<std::vector<MatchData>()> find;
    std::function<void(ValueList&)> collect;
  } cases[] = {
      {"map all", [&] { return f.get.FindAll(); }, [&](ValueList& l) { f.get.CollectAll(l); }},
      {"map key", [&] { return f.get.FindString("ID"); }, [&](ValueList& l) { f.get.CollectString("ID", l); }},
      {"map empty key", [&] { return f.get.FindString(""); }, [&](ValueList& l) { f.get.CollectString("", l); }},
      {"map absent key", [&] { return f.get.FindString("x"); }, [&](ValueList& l) { f.get.CollectString("x", l); }},
      {"concat all", [&] { return f.args.FindAll(); }, [&](ValueList& l) { f.args.CollectAll(l); }},
      {"concat regex", [&] { return f.args.FindRegex(rx); }, [&](ValueList& l) { f.args.CollectRegex(rx, l); }},
      {"concat key", [&] { return f.args.FindString("seg"); }, [&](ValueList& l) { f.args.CollectString("seg", l); }},
      {"names", [&] { return f.names.FindAll(); }, [&](ValueList& l) { f.names.CollectAll(l); }},
      {"size", [&] { return f.size.FindAll(); }, [&](ValueList& l) { f.size.CollectAll(l); }},
      {"single", [&] { return f.uri.FindAll(); }, [&](ValueList& l) { f.uri.CollectAll(l); }},
  };
  // One list serves all the cases, so this also exercises reuse. Without the Clear below, each
  // case would see the values of the earlier ones too.
  ValueList list;
  for (const auto& c : cases) {
    list.Clear();
    c.collect(list);
    // Vectors compare position by position, so both calls must report the values in the same
    // order, not merely the same set.
    EXPECT_EQ(AsMatches(list), c.find()) << c.name;
  }
}

TEST(ValueList, StillValuesAreViewsAndRuleWrittenOnesCopies) {
  Fixture f;
  ValueList list;
  f.args.CollectAll(list);
  // Three values from get (Id, id, Lang), one from post and one from path.
  ASSERT_EQ(list.size(), 5u);
  for (const auto& v : list) {
    // ChangesUnderRules is true for ArgsPath and false for ArgsGet and ArgsPost, so this one list
    // must mix a copy with views.
    if (v.Key == "Seg") {
      EXPECT_EQ(v.Source, nullptr) << "ARGS_PATH is written by @restpath";
    } else {
      EXPECT_NE(v.Source, nullptr) << v.Key;
    }
    // The members were built with ArgsGet, ArgsPost and ArgsPath, but the combined collection must
    // report its own variable.
    EXPECT_EQ(v.Variable, variables::Args);
    // The lower-case key travels with the value, for exceptions.
    std::string lower(v.Key);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(v.LowerKey, lower);
  }

  // A copy survives the write that replaces its source.
  Map tx(variables::Tx);
  tx.Set("score", {"5"});
  list.Clear();
  tx.CollectAll(list);
  tx.Set("score", {"6"});
  // Adds a second key after the list was filled; the list must still hold only the one value it
  // collected.
  tx.Add("other", std::string(100, 'x'));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Value, "5");
  EXPECT_EQ(list[0].Key, "score");
  EXPECT_EQ(list[0].Source, nullptr);
}

// Both variables here are ones that rules do not write, so their values are views. Copies would
// not do for this test: they all carry version 0.
TEST(ValueList, WritesChangeTheVersion) {
  Map m(variables::RequestHeaders);
  m.Add("a", "1");
  ValueList before, after;
  m.CollectAll(before);
  m.SetIndex("a", 0, "2");
  m.CollectAll(after);
  // Only Version is read from the older list, since the write may have left its text views stale.
  EXPECT_NE(before[0].Version, after[0].Version);
  Single s(variables::RequestUri);
  ValueList one, two;
  // Nothing has been set yet, but a Single still yields one datum, so one[0] exists with version
  // 0; the Set below raises it to 1.
  s.CollectAll(one);
  s.Set("x");
  s.CollectAll(two);
  EXPECT_NE(one[0].Version, two[0].Version);
}

TEST(ValueList, CopiesKeepTheirTextsAcrossGrowth) {
  ValueList list;
  std::vector<std::string> want;
  // Keys and values come to 6280 bytes, more than the first chunk of 256 and a second of 4096 can
  // hold, so a third is needed. The texts are checked only after all are added, which would expose
  // a chunk that moved.
  for (int i = 0; i < 200; ++i) {
    want.push_back("value-" + std::to_string(i) + std::string(i % 40, 'v'));
    list.AddCopy(variables::Tx, "k" + std::to_string(i), "k" + std::to_string(i), want.back());
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(list[i].Value, want[i]);
}

// Copies larger than a chunk, between small ones, empty ones (which still
// point somewhere), and a list reused after Clear.
TEST(ValueList, CopiesOfEverySize) {
  ValueList list;
  const std::string big(10000, 'b');
  // Each round copies 16012 bytes, well below the 256 KiB limit, so Clear keeps the chunks and the
  // second and third rounds refill them.
  for (int round = 0; round < 3; ++round) {
    list.Clear();
    list.AddCopy(variables::Tx, "a", "a", "1");
    list.AddCopy(variables::Tx, "", "", "");
    // Its 10006 bytes exceed the usual chunk size, so it gets a chunk of exactly that size, and
    // the next copy has to go into another.
    list.AddCopy(variables::Tx, "Big", "big", big);
    list.AddCopy(variables::Tx, "K", "k", "");
    list.AddCopy(variables::Tx, "z", "z", std::string(3000, 'z'));
    // Needs 3001 bytes, but the 4096-byte chunk holding K and z has 1093 left, so this copy starts
    // a new chunk.
    list.AddCopy(variables::Tx, "y", "y", std::string(3000, 'y'));
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].Key, "a");
    EXPECT_EQ(list[0].LowerKey, "a");
    EXPECT_EQ(list[0].Value, "1");
    // Covers both kinds of empty text: entry 1 has no bytes at all and points at the constant
    // behind kNoKey, while the empty value of entry 3 points just past its keys in a chunk.
    for (const auto& v : {list[1].Key, list[1].LowerKey, list[1].Value, list[3].Value}) {
      EXPECT_TRUE(v.empty());
      EXPECT_NE(v.data(), nullptr);
    }
    EXPECT_EQ(list[2].Key, "Big");
    EXPECT_EQ(list[2].LowerKey, "big");
    EXPECT_EQ(list[2].Value, big);
    EXPECT_EQ(list[3].Key, "K");
    EXPECT_EQ(list[3].LowerKey, "k");
    EXPECT_EQ(list[4].Value, std::string(3000, 'z'));
    EXPECT_EQ(list[5].Value, std::string(3000, 'y'));
    EXPECT_EQ(list[0].Source, nullptr);
  }
}

}  // namespace
}  // namespace brackwin::collections
