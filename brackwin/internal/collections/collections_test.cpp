#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "brackwin/internal/collections/concat.h"
#include "brackwin/internal/collections/map.h"
#include "brackwin/internal/collections/named_collection.h"
#include "brackwin/internal/collections/noop.h"
#include "brackwin/internal/collections/single.h"
#include "brackwin/internal/collections/size_collection.h"

namespace brackwin::collections {
namespace {

using types::MatchData;

MatchData MD(variables::RuleVariable v, std::string key, std::string value) {
  MatchData md;
  md.Variable_ = v;
  md.Key_ = std::move(key);
  md.Value_ = std::move(value);
  return md;
}

std::vector<MatchData> Sorted(std::vector<MatchData> v) {
  std::sort(v.begin(), v.end(), [](const MatchData& a, const MatchData& b) {
    return std::tie(a.Key_, a.Value_) < std::tie(b.Key_, b.Value_);
  });
  return v;
}

TEST(Map, LookupIgnoresCaseAndKeepsTheStoredKey) {
  Map m(variables::RequestHeaders);
  m.Add("Content-Type", "a");
  EXPECT_EQ(m.Get("content-type"), std::vector<std::string>{"a"});
  EXPECT_EQ(m.FindString("CONTENT-TYPE"), std::vector<MatchData>{MD(variables::RequestHeaders, "Content-Type", "a")});
  EXPECT_TRUE(m.Get("content-length").empty());
  EXPECT_TRUE(m.FindString("x").empty());

  // Non-ASCII keys fold too, and the lowered key is what expressions see.
  m.Add("\xc3\x89TAT", "1");  // ÉTAT
  EXPECT_EQ(m.Get("\xc3\xa9tat"), std::vector<std::string>{"1"});
}

// Keys are folded in eight-byte steps: letters at every position of a
// step and of the tail, the bytes next to 'A' and 'Z', and non-ASCII
// text after a whole step.
TEST(Map, LongKeysFoldAtEveryPosition) {
  struct Case {
    std::string stored, asked;
  };
  const Case cases[] = {
      {"abcdefgh", "ABCDEFGH"},
      {"request_headers_x", "REQUEST_headers_X"},
      {"@[`{@[`{@[`{", "@[`{@[`{@[`{"},
      {"0123456789abcdefz", "0123456789ABCDEFZ"},
      {"tx.anomaly_score_pl1", "TX.Anomaly_Score_PL1"},
      {"abcdefgh\xc3\xa9tat", "ABCDEFGH\xc3\x89TAT"},
  };
  for (const auto& c : cases) {
    Map m(variables::Tx);
    m.SetOne(c.stored, "v");
    EXPECT_EQ(m.Get(c.asked), std::vector<std::string>{"v"}) << c.asked;
    // Neighbours of the letters do not fold onto them.
    EXPECT_TRUE(m.Get(c.stored + "A").empty()) << c.stored;
  }
  Map m(variables::Tx);
  // '@' and '[' sit next to the capitals, '`' and '{' next to the small
  // letters: none of them folds onto another.
  m.SetOne("@[@[@[@[@", "v");
  EXPECT_TRUE(m.Get("`{`{`{`{`").empty());
  m.SetOne("`{`{`{`{`", "w");
  EXPECT_EQ(m.Get("@[@[@[@[@"), std::vector<std::string>{"v"});
}

TEST(Map, KeysDifferingInCaseShareOneEntry) {
  Map m(variables::Args);
  m.Add("X", "1");
  m.Add("x", "2");
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.FindAll(), (std::vector<MatchData>{MD(variables::Args, "X", "1"), MD(variables::Args, "x", "2")}));
  EXPECT_EQ(m.FindString(""), m.FindAll());
}

TEST(Map, FindRegexSearchesTheLowerCaseKeys) {
  Map m(variables::Args);
  m.Add("UserId", "7");
  m.Add("userid", "8");
  m.Add("name", "n");
  re2::RE2 anywhere("id");
  EXPECT_EQ(Sorted(m.FindRegex(anywhere)),
            Sorted({MD(variables::Args, "UserId", "7"), MD(variables::Args, "userid", "8")}));
  re2::RE2 capital("^User");
  EXPECT_TRUE(m.FindRegex(capital).empty());
  re2::RE2 all("");
  EXPECT_EQ(m.FindRegex(all).size(), 3u);
}

TEST(Map, SetSetIndexAndRemove) {
  Map m(variables::Tx);
  m.Add("k", "a");
  m.Add("k", "b");
  m.SetIndex("k", 5, "v");
  EXPECT_EQ(m.Get("k"), (std::vector<std::string>{"a", "b", "v"}));
  m.SetIndex("K", 0, "z");
  EXPECT_EQ(m.FindString("k").front(), MD(variables::Tx, "K", "z"));
  m.SetIndex("new", 3, "only");
  EXPECT_EQ(m.Get("new"), std::vector<std::string>{"only"});

  m.Set("k", {"1", "2"});
  EXPECT_EQ(m.FindString("k"), (std::vector<MatchData>{MD(variables::Tx, "k", "1"), MD(variables::Tx, "k", "2")}));
  m.Set("k", {});
  EXPECT_TRUE(m.Get("k").empty());
  EXPECT_EQ(m.Len(), 2u);  // the key stays, empty
  m.SetIndex("k", 0, "back");
  EXPECT_EQ(m.Get("k"), std::vector<std::string>{"back"});

  m.Remove("NEW");
  EXPECT_TRUE(m.Get("new").empty());
  EXPECT_EQ(m.Len(), 1u);
  m.Reset();
  EXPECT_EQ(m.Len(), 0u);
  m.Remove("k");  // nothing to remove
}

// Texts inside the lasting bytes are kept as views of them, anything else
// (a decoded text, one crossing the edge) is copied; ReleaseLasting copies
// the views, so the bytes may then change, and the revision moves.
TEST(Map, LastingTextsAreViewsUntilReleased) {
  std::string body = "name=Jane&city=Springfield";
  const std::string_view b(body);
  const std::string decoded = "Jane Doe";
  Map m(variables::ArgsPost);
  m.SetIndexLasting("json.name", 0, b.substr(5, 4), b);
  const std::string_view values[] = {b.substr(15), decoded, b.substr(8, 4)};
  m.SetViewsLasting(b.substr(10, 4), values, b.substr(0, 14));
  m.SetIndexLasting("plain", 0, b.substr(0, 4), {});

  auto inside = [&](std::string_view v) { return v.data() >= body.data() && v.data() < body.data() + body.size(); };
  std::string_view v;
  ASSERT_TRUE(m.GetFirst("json.name", &v));
  EXPECT_EQ(v, "Jane");
  EXPECT_TRUE(inside(v));
  ASSERT_TRUE(m.GetFirst("plain", &v));
  EXPECT_FALSE(inside(v));  // no lasting bytes: copied
  collection::ValueList list;
  m.CollectString("city", list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(inside(list[0].Key));     // inside the first 14 bytes
  EXPECT_FALSE(inside(list[0].Value));  // "Springfield" crosses their end: copied
  EXPECT_FALSE(inside(list[1].Value));
  EXPECT_TRUE(inside(list[2].Value));
  EXPECT_EQ(list[2].Value, "e&ci");

  uint64_t before = 0, after = 0;
  m.Revision(&before);
  m.ReleaseLasting();
  m.Revision(&after);
  EXPECT_NE(before, after);
  std::fill(body.begin(), body.end(), 'X');
  EXPECT_EQ(m.Get("json.name"), std::vector<std::string>{"Jane"});
  EXPECT_EQ(m.Get("city"), (std::vector<std::string>{"Springfield", "Jane Doe", "e&ci"}));
  EXPECT_EQ(m.FindString("CITY").front(), MD(variables::ArgsPost, "city", "Springfield"));
  m.Revision(&before);
  m.ReleaseLasting();  // nothing left to copy
  m.Revision(&after);
  EXPECT_EQ(before, after);
}

// Every kind's revision moves with each write of what it shows, also for
// a map moved into place (which computes it instead of reading a counter).
TEST(Revision, MovesWithEveryWrite) {
  NamedCollection get(variables::ArgsGet);
  NamedCollection post(variables::ArgsPost);
  Map moved_from(variables::Tx);
  Map tx(std::move(moved_from));
  Single uri(variables::RequestUri);
  auto names = get.Names(variables::ArgsGetNames);
  ConcatKeyed args(variables::Args, {&get, &post});
  ConcatCollection all(variables::Args, {&get, &post, &uri});
  // More members than Revision sums without a call, and a member that has
  // no counter of its own: both computed.
  ConcatCollection wide(variables::Args, {&get, &post, &uri, &tx});
  ConcatCollection nested(variables::Args, {&all, &tx});
  Noop none;
  const std::vector<const collection::Collection*> kinds = {&get, &tx, &uri, names.get(), &args, &all, &wide, &nested};
  auto revisions = [&] {
    std::vector<uint64_t> out;
    for (const auto* c : kinds) {
      uint64_t r = 0;
      EXPECT_TRUE(c->Revision(&r));
      out.push_back(r);
    }
    return out;
  };
  uint64_t r = 1;
  EXPECT_TRUE(none.Revision(&r));
  EXPECT_EQ(r, 0u);
  std::vector<uint64_t> last = revisions();
  // Which of the kinds each write must move.
  struct Write {
    std::function<void()> write;
    std::vector<bool> moves;
  };
  const std::vector<Write> writes = {
      {[&] { get.Add("a", "1"); }, {true, false, false, true, true, true, true, true}},
      {[&] { post.Add("b", "2"); }, {false, false, false, false, true, true, true, true}},
      {[&] { tx.SetOne("x", "1"); }, {false, true, false, false, false, false, true, true}},
      {[&] { uri.Set("/"); }, {false, false, true, false, false, true, true, true}},
      {[&] { get.Reset(); }, {true, false, false, true, true, true, true, true}},
  };
  for (size_t w = 0; w < writes.size(); ++w) {
    SCOPED_TRACE(w);
    writes[w].write();
    const std::vector<uint64_t> now = revisions();
    for (size_t k = 0; k < kinds.size(); ++k) EXPECT_EQ(now[k] != last[k], writes[w].moves[k]) << k;
    last = now;
  }
}

TEST(Map, Format) {
  Map m(variables::Args);
  m.Add("B", "1");
  m.Add("B", "2");
  EXPECT_EQ(m.String(), "ARGS:\n    b: 1,2\n");
  Map empty(variables::Tx);
  EXPECT_EQ(empty.String(), "TX:\n");
}

TEST(NamedCollection, NamesViewReportsEveryStoredKey) {
  NamedCollection args(variables::ArgsGet);
  args.Add("a", "1");
  args.Add("A", "2");
  auto names = args.Names(variables::ArgsGetNames);
  EXPECT_EQ(names->Name(), "ARGS_GET_NAMES");
  EXPECT_EQ(names->FindAll(), (std::vector<MatchData>{MD(variables::ArgsGetNames, "a", "a"),
                                                      MD(variables::ArgsGetNames, "A", "A")}));
  EXPECT_EQ(names->String(), "ARGS_GET_NAMES: a,A");
  // The view is live.
  args.Remove("a");
  EXPECT_TRUE(names->FindAll().empty());

  args.Add("Q", "x");
  args.Add("q", "y");
  auto data = args.Data();
  EXPECT_EQ(data.size(), 1u);
  EXPECT_EQ(data["q"], (std::vector<std::string>{"x", "y"}));
}

TEST(Single, AlwaysAnswersOneDatum) {
  Single s(variables::RequestMethod);
  EXPECT_EQ(s.FindAll(), std::vector<MatchData>{MD(variables::RequestMethod, "", "")});
  s.Set("GET");
  EXPECT_EQ(s.Get(), "GET");
  EXPECT_EQ(s.FindAll(), std::vector<MatchData>{MD(variables::RequestMethod, "", "GET")});
  EXPECT_EQ(s.String(), "REQUEST_METHOD: GET");
  s.Reset();
  EXPECT_EQ(s.Get(), "");
}

TEST(SizeCollection, SumsKeysAndValuesOfAllMembers) {
  NamedCollection get(variables::ArgsGet), post(variables::ArgsPost);
  get.Add("ab", "cd");
  post.Add("x", "");
  SizeCollection size(variables::ArgsCombinedSize, {&get, &post});
  EXPECT_EQ(size.FindAll(), std::vector<MatchData>{MD(variables::ArgsCombinedSize, "", "5")});
  re2::RE2 re("zzz");
  EXPECT_EQ(size.FindString("ignored"), size.FindAll());
  EXPECT_EQ(size.FindRegex(re), size.FindAll());
  EXPECT_EQ(size.String(), "ARGS_COMBINED_SIZE: 5");
  SizeCollection none(variables::FilesCombinedSize, {});
  EXPECT_EQ(none.FindAll().front().Value(), "0");
}

TEST(Concat, JoinsMembersInOrderUnderItsOwnVariable) {
  NamedCollection get(variables::ArgsGet), post(variables::ArgsPost);
  get.Add("id", "1");
  post.Add("ID", "2");
  post.Add("other", "3");
  ConcatKeyed args(variables::Args, {&get, &post});
  EXPECT_EQ(args.FindString("Id"), (std::vector<MatchData>{MD(variables::Args, "id", "1"), MD(variables::Args, "ID", "2")}));
  EXPECT_EQ(args.Get("iD"), (std::vector<std::string>{"1", "2"}));
  re2::RE2 re("^oth");
  EXPECT_EQ(args.FindRegex(re), std::vector<MatchData>{MD(variables::Args, "other", "3")});
  EXPECT_EQ(args.FindAll().size(), 3u);
  for (const auto& md : args.FindAll()) EXPECT_EQ(md.Variable(), variables::Args);
  EXPECT_EQ(args.Name(), "ARGS");

  auto names = get.Names(variables::ArgsGetNames);
  Single method(variables::RequestMethod);
  ConcatCollection mixed(variables::ArgsNames, {names.get(), &method});
  EXPECT_EQ(mixed.FindAll(), (std::vector<MatchData>{MD(variables::ArgsNames, "id", "id"),
                                                     MD(variables::ArgsNames, "", "")}));

  Noop noop;
  EXPECT_TRUE(noop.FindAll().empty());
  EXPECT_EQ(noop.Name(), "");
}

// Entries kept by Reset for reuse never show their old records.
TEST(Map, ReusedEntriesStartEmpty) {
  Map m(variables::MatchedVars);
  for (int round = 0; round < 3; ++round) {
    m.Add("ARGS:a", "first");
    m.Add("ARGS:a", "second");
    m.Set("b", {"x", "y", "z"});
    m.SetIndex("c", 2, std::string(40, 'c'));
    m.SetOne("d", "one");
    m.Set("e", {});
    EXPECT_EQ(m.Get("args:a"), (std::vector<std::string>{"first", "second"})) << round;
    EXPECT_EQ(m.Get("b"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(m.Get("c"), std::vector<std::string>{std::string(40, 'c')});
    EXPECT_EQ(m.Get("d"), std::vector<std::string>{"one"});
    EXPECT_TRUE(m.Get("e").empty());
    EXPECT_EQ(m.Len(), 5u);
    std::string_view first;
    ASSERT_TRUE(m.GetFirst("ARGS:A", &first));
    EXPECT_EQ(first, "first");
    EXPECT_FALSE(m.GetFirst("e", &first)) << "a key without values";
    EXPECT_FALSE(m.GetFirst("absent", &first));
    first = {};
    ASSERT_TRUE(m.GetFirstLookupKey("args:a", collection::KeyHash("args:a"), &first));
    EXPECT_EQ(first, "first");
    EXPECT_FALSE(m.GetFirstLookupKey("e", collection::KeyHash("e"), &first)) << "a key without values";
    EXPECT_FALSE(m.GetFirstLookupKey("absent", collection::KeyHash("absent"), &first));
    m.Reset();
    EXPECT_EQ(m.Len(), 0u);
    EXPECT_TRUE(m.FindAll().empty());
    // Fewer keys in the next round: nothing of the longer lists comes back.
    m.Add("b", "only");
    EXPECT_EQ(m.FindString("b"), std::vector<MatchData>{MD(variables::MatchedVars, "b", "only")});
    m.Reset();
  }
}

// A body's arguments go into reused entries with one insert each; a key
// that is there already keeps its one entry, and the reused entry goes
// back for the next key, round after round.
TEST(Map, LastingWritesIntoReusedEntriesFindKeysThereAlready) {
  const std::string body = "valuerepeat";
  Map m(variables::ArgsPost);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) m.SetIndexLasting("json.k" + std::to_string(i), 0, body.substr(0, 5), body);
    m.SetIndexLasting("JSON.K3", std::numeric_limits<size_t>::max(), body.substr(5), body);
    m.SetIndexLasting("json.k7", 0, body.substr(5), body);
    const std::string_view whole(body);  // views of the body itself, kept as views
    const std::vector<std::string_view> views{whole.substr(0, 5), whole.substr(5)};
    m.SetViewsLasting("json.k9", views, body);
    m.SetViewsLasting("json.new", views, body);
    EXPECT_EQ(m.Len(), 41u) << round;
    EXPECT_EQ(m.Get("json.k3"), (std::vector<std::string>{"value", "repeat"})) << round;
    EXPECT_EQ(m.Get("json.k7"), std::vector<std::string>{"repeat"}) << round;
    EXPECT_EQ(m.Get("json.k9"), (std::vector<std::string>{"value", "repeat"})) << round;
    EXPECT_EQ(m.Get("json.new"), (std::vector<std::string>{"value", "repeat"})) << round;
    EXPECT_EQ(m.Get("json.k39"), std::vector<std::string>{"value"}) << round;
    EXPECT_EQ(m.FindAll().size(), 44u) << round;
    m.Reset();
  }
}

// AddJoined stores what Add stores, also into entries reused after Reset
// and into a key that was emptied.
TEST(Map, AddJoinedAgreesWithAdd) {
  Map viaAdd(variables::MatchedVars), viaLowered(variables::MatchedVars);
  for (int round = 0; round < 2; ++round) {
    viaAdd.Add("ARGS:Id", "1");
    viaLowered.AddJoined("args:id", {}, "ARGS:Id", {}, "1");
    viaAdd.Add("ARGS:ID", "2");
    viaLowered.AddJoined("args:id", {}, "ARGS:ID", {}, "2");
    viaAdd.Set("tx:e", {});
    viaLowered.Set("tx:e", {});
    viaAdd.Add("TX:E", "3");
    viaLowered.AddJoined("tx:e", {}, "TX:E", {}, "3");
    EXPECT_EQ(Sorted(viaLowered.FindAll()), Sorted(viaAdd.FindAll())) << round;
    EXPECT_EQ(viaLowered.FindString("ARGS:id"),
              (std::vector<MatchData>{MD(variables::MatchedVars, "ARGS:Id", "1"),
                                      MD(variables::MatchedVars, "ARGS:ID", "2")}));
    viaAdd.Reset();
    viaLowered.Reset();
  }
}

// The hashed set and get (setvar's literal keys) store and read what
// SetOne and GetFirst do: on new keys, on keys holding several records or
// none, on entries reused after Reset; the table's order stays the same.
// Keys go into emptied entries with the hash their writer worked out;
// every reader, hashing the key itself, finds each of them, round after
// round and through the table's growth.
TEST(Map, KeysWrittenIntoReusedEntriesAreFoundByEveryReader) {
  Map m(variables::Tx);
  for (int round = 0; round < 4; ++round) {
    const int n = 40 + 30 * round;
    for (int i = 0; i < n; ++i) {
      const std::string key = "key_" + std::to_string(i);
      switch (i % 4) {
        case 0: m.SetOne(key, "v" + key); break;
        case 1: m.SetOneLookupKey(key, collection::KeyHash(key), "v" + key); break;
        case 2: m.SetIndexLookupKey(key, collection::KeyHash(key), 0, "v" + key); break;
        default: m.SetIndex("KEY_" + std::to_string(i), 0, "v" + key); break;
      }
    }
    ASSERT_EQ(m.Len(), static_cast<size_t>(n)) << round;
    for (int i = 0; i < n; ++i) {
      const std::string key = "key_" + std::to_string(i);
      EXPECT_EQ(m.Get(key), std::vector<std::string>{"v" + key}) << round << " " << key;
      collection::ValueList found;
      m.CollectLookupKey(key, collection::KeyHash(key), found);
      ASSERT_EQ(found.size(), 1u) << round << " " << key;
      EXPECT_EQ(found[0].Value, "v" + key);
    }
    // A capture written again over its key keeps the one entry.
    m.SetIndexLookupKey("key_2", collection::KeyHash("key_2"), 0, "again");
    EXPECT_EQ(m.Get("key_2"), std::vector<std::string>{"again"});
    EXPECT_EQ(m.Len(), static_cast<size_t>(n));
    m.Reset();
  }
}

TEST(Map, LookupKeyWritesAgreeWithSetOne) {
  struct Step {
    std::string_view op;  // "set", "add", "empty", "get"
    std::string_view key;   // lookup form
    std::string_view value;
  };
  const std::vector<Step> steps = {
      {"set", "score", "1"},  {"get", "score", ""},  {"set", "score", "2"},   {"add", "multi", "a"},
      {"add", "multi", "b"},  {"set", "multi", "c"}, {"empty", "gone", ""},   {"set", "gone", "back"},
      {"get", "missing", ""}, {"set", "x", ""},      {"get", "x", ""},        {"set", "blocking_paranoia_level", "1"},
  };
  Map plain(variables::Tx), hashed(variables::Tx);
  for (int round = 0; round < 3; ++round) {
    for (const auto& st : steps) {
      std::string got_plain = "-", got_hashed = "-";
      if (st.op == "set") {
        plain.SetOne(st.key, st.value);
        hashed.SetOneLookupKey(st.key, collection::KeyHash(st.key), st.value);
      } else if (st.op == "add") {
        plain.Add(st.key, st.value);
        hashed.Add(st.key, st.value);
      } else if (st.op == "empty") {
        plain.Set(st.key, {});
        hashed.Set(st.key, {});
      } else {
        std::string_view a, b;
        if (plain.GetFirst(st.key, &a)) got_plain = a;
        if (hashed.GetFirstLookupKey(st.key, collection::KeyHash(st.key), &b)) got_hashed = b;
      }
      EXPECT_EQ(got_hashed, got_plain) << round << " " << st.op << " " << st.key;
      EXPECT_EQ(hashed.String(), plain.String()) << round << " " << st.op << " " << st.key;
      EXPECT_EQ(hashed.FindAll(), plain.FindAll()) << round << " " << st.op << " " << st.key;
    }
    plain.Reset();
    hashed.Reset();
  }
}

}  // namespace
}  // namespace brackwin::collections

namespace brackwin::collections {
namespace {

// MATCHED_VARS is written through AddJoined, which holds a lone key back
// from the table until something else touches the map. A map written
// through Add never does: fed the same rules side by side, every reader
// must see exactly the same keys, values and order in both.
struct Record {
  std::string lower, key, value;
};
using RuleMatches = std::vector<Record>;

std::string Show(const collection::ValueList& list) {
  std::string out;
  for (const auto& r : list) {
    out.append(r.Key).append("|").append(r.LowerKey).append("=").append(r.Value).append(";");
  }
  return out;
}
std::string Show(const std::vector<MatchData>& list) {
  std::string out;
  for (const auto& md : list) out.append(md.Key_).append("=").append(md.Value_).append(";");
  return out;
}

TEST(Map, HeldBackKeyReadsLikeTheTable) {
  const std::vector<RuleMatches> rules = {
      {{"args:id", "ARGS:id", "1"}},
      {{"request_headers:host", "REQUEST_HEADERS:Host", "h"}, {"args:id", "ARGS:id", "2"},
       {"request_headers:user-agent", "REQUEST_HEADERS:User-Agent", "curl"}, {"args:id", "ARGS:ID", "3"},
       {"tx:a", "TX:a", "x"}, {"tx:b", "TX:b", "y"}, {"tx:c", "TX:c", "z"}, {"request_uri", "REQUEST_URI", "/"}},
      {{"args:id", "ARGS:Id", "4"}, {"args:id", "ARGS:id", "5"}},
      {},
      {{"tx:b", "TX:B", "q"}},
      {{"request_uri", "REQUEST_URI", "/x"}, {"tx:a", "TX:a", "r"}},
      // A value longer than any before, then shorter ones again.
      {{"request_body", "REQUEST_BODY", std::string(5000, 'b')}},
      {{"args:id", "ARGS:id", "6"}, {"request_body", "REQUEST_BODY", std::string(300, 'c')}},
      {{"tx:z", "TX:z", "z"}},
  };
  const re2::RE2 id("id$"), tx("^tx:");
  using Reader = std::function<std::string(NamedCollection&)>;
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"FindAll", [](NamedCollection& m) { return Show(m.FindAll()); }},
      {"CollectAll",
       [](NamedCollection& m) {
         collection::ValueList l;
         m.CollectAll(l);
         return Show(l);
       }},
      {"CollectString mixed case",
       [](NamedCollection& m) {
         collection::ValueList l;
         m.CollectString("ARGS:ID", l);
         m.CollectString("tx:b", l);
         m.CollectString("", l);
         return Show(l);
       }},
      {"CollectLookupKey",
       [](NamedCollection& m) {
         collection::ValueList l;
         m.CollectLookupKey("args:id", collection::KeyHash("args:id"), l);
         m.CollectLookupKey("request_uri", collection::KeyHash("request_uri"), l);
         return Show(l);
       }},
      {"CollectRegex",
       [&](NamedCollection& m) {
         collection::ValueList l;
         m.CollectRegex(id, l);
         m.CollectRegex(tx, l);
         return Show(l);
       }},
      {"FindRegex FindString Get GetFirst",
       [&](NamedCollection& m) {
         std::string_view first = "-";
         const bool got = m.GetFirst("Args:Id", &first);
         std::string out = Show(m.FindRegex(id)) + Show(m.FindString("TX:A")) + std::to_string(got) +
                           std::string(first);
         for (const auto& v : m.Get("args:id")) out += v + ",";
         return out;
       }},
      {"GetFirstLookupKey",
       [](NamedCollection& m) {
         std::string out;
         for (std::string_view key : {"args:id", "request_uri", "tx:b", "absent"}) {
           std::string_view first = "-";
           const bool got = m.GetFirstLookupKey(key, collection::KeyHash(key), &first);
           out += std::to_string(got) + std::string(first) + ",";
         }
         return out;
       }},
      {"Len String Data", [](NamedCollection& m) {
         std::string out = std::to_string(m.Len()) + m.String();
         for (const auto& [k, vs] : m.Data()) out += k + std::to_string(vs.size());
         return out;
       }},
      {"NAMES", [](NamedCollection& m) {
         auto names = m.Names(variables::MatchedVarsNames);
         collection::ValueList l;
         names->CollectAll(l);
         return Show(names->FindAll()) + Show(l) + names->String();
       }},
      {"size", [](NamedCollection& m) {
         SizeCollection size(variables::ArgsCombinedSize, {&m});
         return Show(size.FindAll());
       }},
      {"writes then FindAll", [](NamedCollection& m) {
         m.AddJoined("args:id", {}, "ARGS:iD", {}, "6");
         m.AddJoined("tx:new", {}, "TX:new", {}, "7");
         m.Remove("tx:c");
         m.SetOne("REQUEST_URI", "/y");
         m.Set("TX:B", {"s", "t"});
         return Show(m.FindAll());
       }},
  };
  for (const auto& [name, read] : readers) {
    for (size_t upto = 0; upto < rules.size(); ++upto) {
      NamedCollection held(variables::MatchedVars), plain(variables::MatchedVars);
      for (size_t r = 0; r <= upto; ++r) {
        held.Reset();
        plain.Reset();
        for (size_t i = 0; i < rules[r].size(); ++i) {
          const Record& rec = rules[r][i];
          // In two parts where there is a key, as match recording gives it:
          // every other one with the key text in two parts too.
          const size_t colon = rec.lower.find(':');
          if (colon == std::string::npos) {
            held.AddJoined(rec.lower, {}, rec.key, {}, rec.value);
          } else if ((i + r) % 2 == 0) {
            held.AddJoined(std::string_view(rec.lower).substr(0, colon + 1),
                           std::string_view(rec.lower).substr(colon + 1), rec.key, {}, rec.value);
          } else {
            const std::string_view lower(rec.lower), key(rec.key);
            const std::string_view stored = held.AddJoined(lower.substr(0, colon + 1), lower.substr(colon + 1),
                                                           key.substr(0, colon + 1), key.substr(colon + 1), rec.value);
            EXPECT_EQ(stored, rec.key);
          }
          plain.Add(rec.key, rec.value);
        }
      }
      EXPECT_EQ(read(held), read(plain)) << name << " after rule " << upto;
      // A second read sees the same, the key now in the table.
      EXPECT_EQ(read(held), read(plain)) << name << " read again after rule " << upto;
    }
  }
}

}  // namespace
}  // namespace brackwin::collections
