#include "brackwin/internal/operators/literal_prefilter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "brackwin/internal/operators/prefilter_set.h"
#include "brackwin/internal/operators/regex.h"
#include "brackwin/internal/testing/corpus_gate.h"

namespace brackwin::operators {
namespace {

using Clauses = std::vector<std::vector<std::string>>;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool ContainsFolded(std::string_view text, std::string_view atom) {
  if (atom.size() > text.size()) return false;
  for (size_t i = 0; i + atom.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < atom.size() && Fold(text[i + k]) == Fold(atom[k])) ++k;
    if (k == atom.size()) return true;
  }
  return false;
}

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What the automaton must answer, by brute force: a text with the first
// byte of a character RE2 pairs with an ASCII letter passes; a clause is
// met by one of its ASCII atoms, or by any byte >= 0x80 when it has a
// non-ASCII atom; a clause with an empty atom constrains nothing.
bool Reference(const Clauses& clauses, std::string_view text) {
  if (text.find_first_of("\xc4\xc5\xe2") != std::string_view::npos) return true;
  for (const auto& clause : clauses) {
    bool any = std::any_of(clause.begin(), clause.end(), [](const std::string& a) { return a.empty(); });
    for (const auto& atom : clause) {
      any = any || (Ascii(atom) ? ContainsFolded(text, atom) : !Ascii(text));
    }
    if (!any) return false;
  }
  return true;
}

TEST(LiteralPrefilterTest, ClausesAgainstBruteForce) {
  struct Case {
    Clauses clauses;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {{{"select"}}, {"", "selec", "select", "xSeLeCtx", "sselect", "se lect", "\xc3\xa9"}},
      {{{"union", "select"}, {"from"}}, {"union from", "select", "from", "xfromunion", "UNION FROM"}},
      // Overlapping atoms and failure links: "abab" inside "ababab", "bc" after a failed "abd".
      {{{"abab", "bc"}}, {"ababab", "abac", "abdbc", "aabab", "ab"}},
      {{{"he", "she", "his", "hers"}}, {"ushers", "hi", "sh", "h", "ahishe"}},
      // A clause with an empty atom says nothing and is dropped; one of
      // non-ASCII atoms only is met by any byte >= 0x80.
      {{{"", "x"}, {"\xc3\xa9t\xc3\xa9"}, {"yes"}}, {"x", "yes", "", "\xc3\xa9t\xc3\xa9", "yes\xc3\xa9", "\xc4\xb0"}},
  };
  for (const auto& c : cases) {
    auto pf = LiteralPrefilter::FromClauses(c.clauses);
    ASSERT_NE(pf, nullptr);
    for (const auto& t : c.texts) {
      EXPECT_EQ(pf->MayMatch(t), Reference(c.clauses, t)) << t;
    }
  }
  EXPECT_EQ(LiteralPrefilter::FromClauses({{"", "abc"}}), nullptr);
  // A clause of non-ASCII atoms is met by any byte >= 0x80, and only so.
  auto wide = LiteralPrefilter::FromClauses({{"\xc3\xa9t\xc3\xa9"}, {"t"}});
  ASSERT_NE(wide, nullptr);
  EXPECT_TRUE(wide->MayMatch("\xc3\x80t"));
  EXPECT_FALSE(wide->MayMatch("\xc3\x80"));
  EXPECT_FALSE(wide->MayMatch("tt"));
  EXPECT_TRUE(wide->MayMatch("\xe2\x84\xaa"));  // the Kelvin sign passes everything
  EXPECT_EQ(LiteralPrefilter::FromClauses({}), nullptr);
}

std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Non-ASCII texts pass only where RE2 may pair a character with an ASCII
// letter: case folding matches ASCII letters with no character but those
// whose first bytes let every text through, and an expression of one
// non-ASCII character, whose atom RE2 may write in lower case, lets that
// character through.
TEST(LiteralPrefilterTest, CharactersRe2PairsWithAsciiLettersPass) {
  RE2 letter("(?i)[a-z]");
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string t = Utf8(cp);
    if (RE2::PartialMatch(t, letter)) {
      const auto lead = static_cast<unsigned char>(t[0]);
      EXPECT_TRUE(lead == 0xC4 || lead == 0xC5 || lead == 0xE2) << std::hex << cp;
    }
  }
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x80, 0x2FF}, {0x370, 0x52F}, {0x1E00, 0x1FFF}, {0x2100, 0x218F}, {0xFB00, 0xFB06}, {0xFF00, 0xFF5E}};
  for (const auto& [lo, hi] : ranges) {
    for (uint32_t cp = lo; cp <= hi; ++cp) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%x}", cp);
      for (const std::string& p : {"(?sm)" + std::string(hex) + "x", "(?sm)(?i)" + std::string(hex) + "x"}) {
        std::string error;
        auto re = Regex::Compile(p, Regex::Encoding::kUtf8, false, &error);
        ASSERT_NE(re, nullptr) << p;
        const std::string t = Utf8(cp) + "x";
        ASSERT_TRUE(re->Search(t)) << p;
        EXPECT_TRUE(re->MayMatch(t)) << p;
      }
    }
  }
}

TEST(LiteralPrefilterTest, RandomClausesAgainstBruteForce) {
  // A tiny alphabet makes overlaps, shared prefixes and failure chains common.
  std::mt19937 rng(7);
  const std::string alphabet = "abAB.";
  auto word = [&](size_t max_len) {
    std::string w(1 + rng() % max_len, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 300; ++round) {
    Clauses clauses(1 + rng() % LiteralPrefilter::kMaxClauses);
    for (auto& clause : clauses) {
      clause.resize(1 + rng() % 4);
      for (auto& atom : clause) {
        atom = word(4);
        for (char& ch : atom) ch = Fold(ch);  // atoms arrive lowercase
      }
    }
    auto pf = LiteralPrefilter::FromClauses(clauses);
    ASSERT_NE(pf, nullptr);
    for (int t = 0; t < 40; ++t) {
      std::string text = word(24);
      if (rng() % 10 == 0) text.insert(rng() % (text.size() + 1), "\xc3\xa9");
      ASSERT_EQ(pf->MayMatch(text), Reference(clauses, text)) << text;
    }
  }
}

// A text with an escape byte passes whatever the clauses say; atoms that
// hold one are dropped, as only such texts could hold them.
TEST(LiteralPrefilterTest, EscapesAgainstBruteForce) {
  std::mt19937 rng(11);
  const std::string alphabet = "abAB$(";
  auto word = [&](size_t max_len) {
    std::string w(1 + rng() % max_len, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  const std::string escapes = "$(";
  for (int round = 0; round < 300; ++round) {
    Clauses clauses(rng() % LiteralPrefilter::kMaxClauses);
    for (auto& clause : clauses) {
      clause.resize(1 + rng() % 4);
      for (auto& atom : clause) {
        atom = word(3);
        for (char& ch : atom) ch = Fold(ch);
      }
    }
    auto pf = LiteralPrefilter::FromClauses(clauses, escapes);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->Escapes(), "$(");
    // What is left to ask of a text without escapes.
    Clauses left;
    for (const auto& clause : clauses) {
      std::vector<std::string> atoms;
      for (const auto& a : clause) {
        if (a.find_first_of(escapes) == std::string::npos) atoms.push_back(a);
      }
      // A text with the dropped atom has an escape; so has every text
      // that meets a clause of such atoms only.
      left.push_back(atoms.empty() ? std::vector<std::string>{"$"} : atoms);
    }
    if (clauses.empty()) left.push_back({"$"});  // escapes alone
    for (int t = 0; t < 40; ++t) {
      std::string text = word(20);
      if (rng() % 10 == 0) text.insert(rng() % (text.size() + 1), "\xc3\xa9");
      const bool escaped = text.find_first_of(escapes) != std::string::npos;
      ASSERT_EQ(pf->MayMatch(text), escaped || Reference(left, text)) << text << " " << ::testing::PrintToString(clauses);
    }
  }
  // Escapes alone: only a text with one passes.
  auto only = LiteralPrefilter::FromClauses({}, "$");
  ASSERT_NE(only, nullptr);
  EXPECT_TRUE(only->MayMatch("a$b"));
  EXPECT_FALSE(only->MayMatch("\xc3\xa9"));
  EXPECT_TRUE(only->MayMatch("\xe2\x84\xaa"));
  EXPECT_FALSE(only->MayMatch("ab(c"));
  EXPECT_FALSE(only->MayMatch(""));
}

// The quick byte test in front of the automaton: texts of every length
// around its 16-byte blocks, with NUL, upper case and non-ASCII bytes, give
// the brute force's answers whether or not a clause was small enough for it.
TEST(LiteralPrefilterTest, QuickByteTestAgainstBruteForce) {
  std::mt19937 rng(99);
  const std::string alphabet = std::string("abcXYZ.;(", 9) + '\0' + "\x80\xff ";
  auto word = [&](size_t len) {
    std::string w(len, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  size_t with_probe = 0, without_probe = 0;
  for (int round = 0; round < 300; ++round) {
    Clauses clauses(1 + rng() % 3);
    for (auto& clause : clauses) {
      clause.resize(1 + rng() % 5);
      for (auto& atom : clause) {
        atom = word(1 + rng() % 3);
        for (char& ch : atom) ch = Fold(ch);
      }
    }
    auto pf = LiteralPrefilter::FromClauses(clauses);
    if (!pf) continue;
    (pf->ProbeByteCount() ? with_probe : without_probe)++;
    for (size_t len = 0; len <= 49; ++len) {
      std::string text = word(len);
      // Mostly ASCII, so that the byte test has something to reject.
      for (char& ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80 && rng() % 8 != 0) ch = 'q';
      }
      ASSERT_EQ(pf->MayMatch(text), Reference(clauses, text)) << testing::PrintToString(text);
    }
  }
  EXPECT_GT(with_probe, 50u);
  EXPECT_GT(without_probe, 5u);
}

TEST(LiteralPrefilterTest, LargeTablesAgainstBruteForce) {
  std::mt19937 rng(3);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  auto word = [&](size_t len) {
    std::string w(len, 'a');
    for (char& ch : w) ch = alphabet[rng() % alphabet.size()];
    return w;
  };
  Clauses big(1), small(1);
  for (int i = 0; i < 3000; ++i) big[0].push_back(word(6));
  for (int i = 0; i < 20; ++i) small[0].push_back(word(2));
  Clauses both = {big[0], small[0]};

  // One clause with enough states that successors no longer fit as 16-bit
  // row offsets: kept whole, answers exact.
  auto one = LiteralPrefilter::FromClauses(big);
  ASSERT_NE(one, nullptr);
  ASSERT_GT(one->StateCount() * 40, 65535u);
  // Over the table budget with two clauses: the larger one goes, the
  // answers stay an over-approximation.
  auto two = LiteralPrefilter::FromClauses(both);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->ClauseCount(), 1u);
  for (int t = 0; t < 300; ++t) {
    std::string text = word(1 + rng() % 40);
    if (t % 3 == 0) text.insert(rng() % text.size(), big[0][rng() % 3000]);
    if (t % 5 == 0) text.insert(rng() % text.size(), small[0][rng() % 20]);
    ASSERT_EQ(one->MayMatch(text), Reference(big, text)) << text;
    ASSERT_EQ(two->MayMatch(text), Reference(small, text)) << text;
    if (Reference(both, text)) {
      ASSERT_TRUE(two->MayMatch(text)) << text;
    }
  }
}

// The pre-filter only decides whether RE2 runs: answers through Regex must
// equal RE2's own on every text.
struct Differential {
  std::unique_ptr<Regex> rx;
  std::unique_ptr<RE2> reference;
  std::unique_ptr<LiteralPrefilter> filter;  // the same condition, built apart
  size_t rejected = 0;                       // texts the condition turned away
};

Differential Make(const std::string& pattern, Regex::Encoding encoding, bool fallback) {
  Differential d;
  std::string error;
  d.rx = Regex::Compile(pattern, encoding, fallback, &error);
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(64 << 20);
  opts.set_encoding(encoding == Regex::Encoding::kBytes ? RE2::Options::EncodingLatin1
                                                        : RE2::Options::EncodingUTF8);
  d.reference = std::make_unique<RE2>(pattern, opts);
  if (d.reference->ok()) d.filter = LiteralPrefilter::Build(*d.reference);
  return d;
}

void ExpectSameAnswers(Differential& d, const std::vector<std::string>& texts, const std::string& label) {
  for (const auto& t : texts) {
    const bool want = RE2::PartialMatch(t, *d.reference);
    const bool got = d.rx->Matches(t);
    ASSERT_EQ(got, want) << label << " on \"" << t << "\"";
    std::vector<std::string_view> groups;
    ASSERT_EQ(d.rx->MatchGroups(t, 9, &groups), want) << label << " on \"" << t << "\"";
    if (d.filter && !d.filter->MayMatch(t)) {
      ASSERT_FALSE(want) << label << " rejected \"" << t << "\"";
      ++d.rejected;
    }
  }
}

TEST(LiteralPrefilterTest, RegexCases) {
  struct Case {
    std::string pattern;
    bool filtered;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"(?sm)foo|bar", true, {"", "fo", "xbarx", "FOO", "ba r"}},
      {"(?sm)colou?r", true, {"color", "colour", "colr", "COLOR"}},
      {"(?sm)(?i)select\\s+from", true, {"SeLeCt  FROM", "select", "from", "selectfrom"}},
      // Unicode case folding: the Kelvin sign is a "k", the long s an "s".
      {"(?sm)(?i)kelvin", true, {"kelvin", "\xe2\x84\xaa" "elvin", "KELVIN", "kelvi"}},
      {"(?sm)(?i)sleep", true, {"\xc5\xbfleep", "SLEEP", "slee"}},
      {"(?sm)caf\xc3\xa9|bistro", true, {"caf\xc3\xa9", "cafe", "BISTRO", "caf"}},
      // Anchors and dot-all keep their meaning: the filter never runs RE2 less
      // often than it matches.
      {"(?sm)^admin$", true, {"x\nadmin\ny", "xadmin", "admin", "Admin"}},
      {"(?sm)<script.*>", true, {"<script\n>", "<SCRIPT>", "<scrip>"}},
      // No literal, but bytes the match needs.
      {"(?sm)\\d+", true, {"42", "x", ""}},
      {"(?sm)(?i)[;|&`]\\s*[a-z]+", true, {"a;b", "x", "a&&b", "`ID", "en-US,en;q=0.9"}},
      // Nothing to require.
      {"(?sm)a?", false, {"", "b"}},
      {"(?sm)^$", false, {"", "\n", "x"}},
  };
  for (const auto& c : cases) {
    auto d = Make(c.pattern, Regex::Encoding::kUtf8, true);
    ASSERT_NE(d.rx, nullptr) << c.pattern;
    EXPECT_EQ(d.rx->HasPrefilter(), c.filtered) << c.pattern;
    ExpectSameAnswers(d, c.texts, c.pattern);
  }
  // Byte mode and the PCRE2 fallback go unfiltered.
  auto bytes = Make("\\xff\\xfeabc", Regex::Encoding::kBytes, true);
  EXPECT_FALSE(bytes.rx->HasPrefilter());
  std::string error;
  auto backref = Regex::Compile("(abc)\\1", Regex::Encoding::kUtf8, true, &error);
  ASSERT_NE(backref, nullptr);
  EXPECT_TRUE(backref->UsesFallback());
  EXPECT_FALSE(backref->HasPrefilter());
  EXPECT_TRUE(backref->Matches("xabcabc"));
}

TEST(LiteralPrefilterTest, GroupsAndFindAllUnchanged) {
  std::string error;
  auto rx = Regex::Compile("(?sm)(id|uid)=(\\d+)", Regex::Encoding::kUtf8, false, &error);
  ASSERT_NE(rx, nullptr);
  ASSERT_TRUE(rx->HasPrefilter());
  std::vector<std::string_view> groups;
  ASSERT_TRUE(rx->MatchGroups("a=1&UID=7&uid=42", 9, &groups));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], "uid=42");
  EXPECT_EQ(groups[2], "42");
  groups.assign(1, "untouched");
  EXPECT_FALSE(rx->MatchGroups("a=1&b=2", 9, &groups));
  std::vector<std::string_view> all;
  rx->FindAll("id=1 uid=2 xid=3", 10, &all);
  EXPECT_EQ(all, (std::vector<std::string_view>{"id=1", "uid=2", "id=3"}));
  all.clear();
  rx->FindAll("nothing here", 10, &all);
  EXPECT_TRUE(all.empty());
}

// --- Every @rx of the Core Rule Set against a table of texts.

std::vector<std::string> CrsRxArguments(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".conf") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    for (size_t at = s.find("@rx "); at != std::string::npos; at = s.find("@rx ", at + 1)) {
      if (at == 0 || (s[at - 1] != '"' && s[at - 1] != '!')) continue;
      std::string arg;
      for (size_t i = at + 4; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') ++i;
        arg.push_back(s[i]);
      }
      out.push_back(arg);
    }
  }
  return out;
}

std::string UrlDecode(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Attack-like strings: the scalars of the rule set's own regression cases.
void CorpusTexts(const std::filesystem::path& dir, size_t every, std::set<std::string>* out) {
  std::vector<std::string> scalars;
  std::function<void(const YAML::Node&)> walk = [&](const YAML::Node& n) {
    if (n.IsScalar()) {
      const std::string& v = n.Scalar();
      if (v.size() >= 3 && v.size() <= 400) scalars.push_back(v);
    } else if (n.IsSequence() || n.IsMap()) {
      for (const auto& child : n) walk(n.IsMap() ? child.second : child);
    }
  };
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    try {
      walk(YAML::LoadFile(f.string()));
    } catch (const YAML::Exception&) {
    }
  }
  std::sort(scalars.begin(), scalars.end());
  scalars.erase(std::unique(scalars.begin(), scalars.end()), scalars.end());
  for (size_t i = 0; i < scalars.size(); i += every) {
    out->insert(scalars[i]);
    out->insert(UrlDecode(scalars[i]));
  }
}

// Benign and attack-like texts, the corpus's among them, each also in
// mixed case.
std::vector<std::string> CrsTexts() {
  std::set<std::string> texts = {
      "", "42", "0", "en", "en-US,en;q=0.9", "gzip, deflate, br", "keep-alive", "localhost",
      "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "session=3f9a0c1e7b; theme=dark", "3f9a0c1e7b", "/index.html", "/api/v1/users/17?page=2",
      "application/json", "multipart/form-data; boundary=----x", "John O'Reilly", "a\nb\r\nc",
      "' OR 1=1--", "1 UnIoN SeLeCt password FrOm users", "<ScRiPt>alert(1)</sCrIpT>",
      "javascript:alert(document.cookie)", "../../etc/passwd", "..\\..\\windows\\win.ini",
      ";cat /etc/passwd", "$(id)", "`whoami`", "${jndi:ldap://x/a}", "<?php system($_GET['c']); ?>",
      "http://evil.example/shell.txt?", "O:8:\"stdClass\":0:{}", "{{7*7}}", "eval(base64_decode('x'))",
      "\xe2\x84\xaa" "elvin", "\xc5\xbf" "elect", "caf\xc3\xa9", "\xff\xfe", "\x00" "abc", "%00", "%2e%2e%2f",
  };
  CorpusTexts(DORRIK_CRS_TESTS_DIR, 4, &texts);
  // Mixed case of every text too.
  std::vector<std::string> table(texts.begin(), texts.end());
  const size_t base = table.size();
  for (size_t i = 0; i < base; ++i) {
    std::string up = table[i];
    for (size_t k = 0; k < up.size(); k += 2) up[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(up[k])));
    if (up != table[i]) table.push_back(up);
  }

  return table;
}

TEST(LiteralPrefilterTest, CrsExpressionsAgreeWithRe2) {
  const std::filesystem::path crs = DORRIK_CRS_DIR;
  if (!std::filesystem::exists(crs / "rules")) BRACKWIN_RULE_SET_MISSING("no rule set at " + (crs / "rules").string());
  const auto patterns = CrsRxArguments(crs / "rules");
  ASSERT_GT(patterns.size(), 200u);

  const std::vector<std::string> table = CrsTexts();
  size_t filtered = 0, rejected = 0;
  for (const auto& arg : patterns) {
    const bool bytes = NeedsByteMode(arg);
    const std::string pattern = bytes ? arg : "(?sm)" + arg;
    auto d = Make(pattern, bytes ? Regex::Encoding::kBytes : Regex::Encoding::kUtf8, true);
    if (!d.rx || d.rx->UsesFallback() || !d.reference->ok()) continue;
    if (!d.rx->HasPrefilter()) continue;
    ++filtered;
    ExpectSameAnswers(d, table, pattern.substr(0, 120));
    rejected += d.rejected;
  }
  // The filter must actually be in use, or this test proves nothing.
  EXPECT_GT(filtered, 100u);
  EXPECT_GT(rejected, table.size() * 50);
}

// The command rules whose evasion leaves RE2 single letters get their
// words from the restricted expression, and turn ordinary text away.
TEST(LiteralPrefilterTest, CrsCommandRulesSeeTheirWords) {
  const std::filesystem::path crs = DORRIK_CRS_DIR;
  if (!std::filesystem::exists(crs / "rules")) BRACKWIN_RULE_SET_MISSING("no rule set at " + (crs / "rules").string());
  size_t escaped = 0;
  for (const auto& arg : CrsRxArguments(crs / "rules")) {
    if (NeedsByteMode(arg)) continue;
    std::string error;
    auto re = Regex::Compile("(?sm)" + arg, Regex::Encoding::kUtf8, true, &error);
    if (!re || re->Prefilter() == nullptr || re->Prefilter()->Escapes().empty()) continue;
    ++escaped;
    for (const char* benign : {"Blue cotton shirt size M", "json.order.items.12.title", "SKU-1042"}) {
      EXPECT_FALSE(re->MayMatch(benign)) << benign << " through " << arg.substr(0, 80);
    }
  }
  EXPECT_GE(escaped, 2u);
}

// Every expression of the rule set in sets of as many as fit: each set
// answers for each member what the member's own pre-filter answers.
TEST(LiteralPrefilterTest, CrsExpressionsAgreeInSets) {
  const std::filesystem::path crs = DORRIK_CRS_DIR;
  if (!std::filesystem::exists(crs / "rules")) BRACKWIN_RULE_SET_MISSING("no rule set at " + (crs / "rules").string());
  const auto patterns = CrsRxArguments(crs / "rules");
  const std::vector<std::string> table = CrsTexts();
  std::vector<std::unique_ptr<Regex>> owned;
  for (const auto& arg : patterns) {
    const bool bytes = NeedsByteMode(arg);
    std::string error;
    auto re = Regex::Compile(bytes ? arg : "(?sm)" + arg, bytes ? Regex::Encoding::kBytes : Regex::Encoding::kUtf8,
                             true, &error);
    if (re && re->Prefilter() != nullptr) owned.push_back(std::move(re));
  }
  ASSERT_GT(owned.size(), 100u);
  size_t sets = 0;
  for (size_t size : {size_t{2}, size_t{9}, PrefilterSet::kMaxMembers}) {
    for (size_t from = 0; from < owned.size(); from += size) {
      std::vector<const LiteralPrefilter*> members;
      for (size_t i = from; i < std::min(owned.size(), from + size); ++i) members.push_back(owned[i]->Prefilter());
      auto set = PrefilterSet::Build(members);
      if (!set) continue;
      ++sets;
      for (const auto& t : table) {
        uint64_t want = 0;
        for (size_t m = 0; m < members.size(); ++m) want |= uint64_t{members[m]->MayMatch(t)} << m;
        ASSERT_EQ(set->MayMatch(t), want) << "set of " << members.size() << " from " << from << " on \"" << t << "\"";
      }
    }
  }
  EXPECT_GT(sets, owned.size() / 2);
}

}  // namespace
}  // namespace brackwin::operators
