// The set must answer for every member exactly what the member's own
// pre-filter answers, whatever the members share.
#include "brackwin/internal/operators/prefilter_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brackwin/internal/operators/literal_prefilter.h"
#include "brackwin/internal/operators/regex.h"

namespace brackwin::operators {
namespace {

using Clauses = std::vector<std::vector<std::string>>;

// Every member's MayMatch against the set's bits, text by text.
void ExpectAgrees(const std::vector<const LiteralPrefilter*>& members, const PrefilterSet& set,
                  const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    uint64_t want = 0;
    for (size_t m = 0; m < members.size(); ++m) want |= uint64_t{members[m]->MayMatch(text)} << m;
    ASSERT_EQ(set.MayMatch(text), want) << "text: " << text;
  }
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
  std::string s(rng() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

TEST(PrefilterSetTest, RandomMembersAgreeWithEachPrefilter) {
  // Few letters, so that atoms occur often and members share clauses;
  // upper case, a non-ASCII byte and a NUL among the text bytes.
  const std::string atom_bytes = "abc;'(";
  const std::string text_bytes = "abcABC;'( x\xc3\x80";
  std::mt19937 rng(7);
  for (size_t members_n : {1, 2, 9, 64}) {
    SCOPED_TRACE(members_n);
    std::vector<std::unique_ptr<LiteralPrefilter>> owned;
    std::vector<const LiteralPrefilter*> members;
    while (members.size() < members_n) {
      Clauses clauses(1 + rng() % LiteralPrefilter::kMaxClauses);
      for (auto& clause : clauses) {
        clause.resize(1 + rng() % 3);
        for (auto& atom : clause) atom = RandomText(rng, atom_bytes, 3);
      }
      // A clause of the first member's, so that some are shared.
      if (!members.empty() && !members[0]->Clauses().empty()) clauses.push_back(members[0]->Clauses()[0]);
      // Some members let texts with an escape through, one of them with
      // no clause besides.
      const size_t k = members.size() % 4;
      if (k == 3) clauses.clear();
      auto pf = LiteralPrefilter::FromClauses(clauses, k == 1 ? "(" : k >= 2 ? ";'" : "");
      if (!pf) continue;
      members.push_back(pf.get());
      owned.push_back(std::move(pf));
    }
    auto set = PrefilterSet::Build(members);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->MemberCount(), members_n);
    EXPECT_TRUE(set->NarrowRows());
    std::vector<std::string> texts = {"", "a", "\xc3\x80", std::string("ab\0c", 4)};
    for (int i = 0; i < 3000; ++i) texts.push_back(RandomText(rng, text_bytes, 12));
    ExpectAgrees(members, *set, texts);
  }
}

TEST(PrefilterSetTest, ExpressionsAgreeWithTheirPrefilters) {
  // Expressions of the kinds attack signatures use: alternations of
  // words, required punctuation, lengths, byte-mode text.
  const std::vector<std::string> patterns = {
      R"((?i)\bunion\b.{1,100}?\bselect\b)", R"((?i)<script[^>]*>)",      R"([;|&`]\s*(?:cat|id|ls)\b)",
      R"((?i)\$\{jndi:)",                     R"(\.\./)",                  R"((?i)(?:on(?:error|load)\s*=))",
      R"((?i)sleep\(\s*\d+\s*\))",            R"(^[\d.:]+$)",              R"((?i)eval\s*\(|base64_decode)",
      R"((?i)select.+from)",                  R"(\x00)",                   R"(['"]\s*(?:or|and)\s+\d)",
  };
  std::vector<std::unique_ptr<Regex>> owned;
  std::vector<const LiteralPrefilter*> members;
  for (const auto& p : patterns) {
    std::string error;
    auto re = Regex::Compile("(?sm)" + p, Regex::Encoding::kUtf8, false, &error);
    ASSERT_NE(re, nullptr) << p << ": " << error;
    if (re->Prefilter() == nullptr) continue;
    members.push_back(re->Prefilter());
    owned.push_back(std::move(re));
  }
  ASSERT_GE(members.size(), 8u);
  auto set = PrefilterSet::Build(members);
  ASSERT_NE(set, nullptr);
  std::vector<std::string> texts = {
      "", "42", "en-US,en;q=0.5", "session=4f2a9c1e7b3d5a60; theme=dark", "1 UnIoN SeLeCt password",
      "<ScRiPt>alert(1)</sCrIpT>", "; cat /etc/passwd", "${JNDI:ldap://x}", "../../etc/passwd",
      "<img onerror = x>", "sleep( 5 )", "127.0.0.1", "eval (x)", "x' or 1=1", std::string("a\0b", 3),
      "caf\xc3\xa9", "\xe2\x84\xaa", "select", "from select",
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) texts.push_back(RandomText(rng, "selctunio <>;|'\"(){}$.:/0123SEL\xc3\xa9", 24));
  // A byte >= 0x80 at every place of texts around the scan's four-byte
  // steps, in texts that satisfy nothing and in texts of an attack; and
  // lengths around the members' shortest matches.
  for (const std::string base : {"xxxxxxxxxx", "1 union select x", "..//", "42"}) {
    for (size_t at = 0; at <= base.size(); ++at) {
      std::string t = base;
      t.insert(at, "\xc3\xa9");
      texts.push_back(t);
      texts.push_back(base.substr(0, at));
    }
  }
  ExpectAgrees(members, *set, texts);
}

TEST(PrefilterSetTest, SetsTooLargeForNarrowRowsAgreeWithEachPrefilter) {
  // Many states over few byte classes: within the table budget, but with
  // more rows than two-byte cells can place, and just under that.
  const std::string alphabet = "abcdefghij";
  std::mt19937 rng(5);
  for (const auto& [atoms, narrow] : std::vector<std::pair<int, bool>>{{1200, false}, {450, true}}) {
    SCOPED_TRACE(atoms);
    std::vector<std::unique_ptr<LiteralPrefilter>> owned;
    std::vector<const LiteralPrefilter*> members;
    std::vector<std::string> all;
    for (int m = 0; m < 3; ++m) {
      Clauses clauses(1);
      for (int a = 0; a < atoms; ++a) {
        clauses[0].push_back(RandomText(rng, alphabet, 0) + std::string(1, alphabet[rng() % 10]));
        while (clauses[0].back().size() < 9) clauses[0].back() += alphabet[rng() % alphabet.size()];
        all.push_back(clauses[0].back());
      }
      // One member also needs a short word, one lets a byte through.
      if (m == 1) clauses.push_back({"ab", "ji"});
      owned.push_back(LiteralPrefilter::FromClauses(clauses, m == 2 ? ";" : ""));
      ASSERT_NE(owned.back(), nullptr);
      members.push_back(owned.back().get());
    }
    auto set = PrefilterSet::Build(members);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->NarrowRows(), narrow) << set->StateCount() << " states";
    std::vector<std::string> texts = {"", ";", "\xc3\x80"};
    for (int t = 0; t < 3000; ++t) {
      std::string text = RandomText(rng, alphabet + ";AB\xc3\x80", 30);
      if (t % 2 == 0) text.insert(rng() % (text.size() + 1), all[rng() % all.size()]);
      if (t % 7 == 0) text.insert(rng() % (text.size() + 1), t % 14 == 0 ? "AB" : "ji");
      texts.push_back(text);
    }
    ExpectAgrees(members, *set, texts);
  }
}

TEST(PrefilterSetTest, TooLargeASetIsNotBuilt) {
  // 64 members of distinct long atoms: far beyond the table budget.
  std::vector<std::unique_ptr<LiteralPrefilter>> owned;
  std::vector<const LiteralPrefilter*> members;
  std::mt19937 rng(3);
  for (int m = 0; m < 64; ++m) {
    Clauses clauses(1);
    for (int a = 0; a < 40; ++a) clauses[0].push_back(RandomText(rng, "abcdefghijklmnopqrstuvwxyz0123456789", 30) + "z");
    owned.push_back(LiteralPrefilter::FromClauses(clauses));
    ASSERT_NE(owned.back(), nullptr);
    members.push_back(owned.back().get());
  }
  EXPECT_EQ(PrefilterSet::Build(members), nullptr);
  EXPECT_EQ(PrefilterSet::Build({}), nullptr);
}

}  // namespace
}  // namespace brackwin::operators
