#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <unordered_map>

namespace dorrik {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"<a href=\"x\">&</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"n\nr\rt\t", "\"n\\nr\\rt\\t\""},
      {std::string("nul\0bel\x07", 8), "\"nul\\u0000bel\\u0007\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"trunc\xE2\x82", "\"trunc\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "\"ls\\u2028ps\\u2029\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Every ASCII byte between plain ones: printable ones but the five are
  // kept, the others escaped.
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    std::string out;
    AppendJsonString(out, std::string("a") + c + "z");
    const bool kept = b >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    if (kept) EXPECT_EQ(out, std::string("\"a") + c + "z\"") << b;
    else EXPECT_NE(out.find('\\'), std::string::npos) << b;
  }
}

// The escaping rule read one code point at a time, as the header states
// it, to hold the 16-at-a-time scan and the pieces of long texts to.
std::string EscapedByTheRule(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  std::string out = "\"";
  char hex[8];
  for (size_t i = 0; i < s.size();) {
    const unsigned c = b(i);
    if (c < 0x80) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1, 0x80, 0xBF)) len = 2;
    else if (c == 0xE0 && cont(i + 1, 0xA0, 0xBF) && cont(i + 2, 0x80, 0xBF)) len = 3;
    else if (c == 0xED && cont(i + 1, 0x80, 0x9F) && cont(i + 2, 0x80, 0xBF)) len = 3;
    else if (c >= 0xE1 && c <= 0xEF && c != 0xED && cont(i + 1, 0x80, 0xBF) && cont(i + 2, 0x80, 0xBF)) len = 3;
    else if (c == 0xF0 && cont(i + 1, 0x90, 0xBF) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF)) len = 4;
    else if (c >= 0xF1 && c <= 0xF3 && cont(i + 1, 0x80, 0xBF) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF))
      len = 4;
    else if (c == 0xF4 && cont(i + 1, 0x80, 0x8F) && cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF)) len = 4;
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (len == 3 && c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) {
      out += b(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out + "\"";
}

// Random texts of every length up to a few blocks of 16, mostly plain with
// odd bytes, whole and broken UTF-8 sequences and U+2028 at random places;
// then long texts whose sequences fall across the ends of the pieces a long
// text is escaped in. Each is written after text already in the buffer, and
// at a pointer into exactly the room the header promises.
TEST(JsonWriterTest, StringEscapingMatchesTheRuleOnRandomTexts) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "Z", " ", "~", "\"", "\\", "<", ">", "&", "\n", "\r", "\t",
                                           std::string(1, '\0'), "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xFF", "\xC0\xAF",
                                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF"};
  auto random_text = [&](size_t len) {
    std::string s;
    while (s.size() < len) {
      if (rng() % 4) s.push_back(static_cast<char>('a' + rng() % 26));
      else s += pieces[rng() % pieces.size()];
    }
    return s;
  };
  auto check = [&](const std::string& in) {
    const std::string want = EscapedByTheRule(in);
    std::string out = "prefix";
    AppendJsonString(out, in);
    ASSERT_EQ(out, "prefix" + want) << "length " << in.size();
    std::string room(JsonStringRoom(in.size()), '\0');
    const char* end = WriteJsonString(room.data(), in);
    ASSERT_LE(end, room.data() + room.size());
    ASSERT_EQ(std::string_view(room.data(), static_cast<size_t>(end - room.data())), want);
  };
  for (size_t len = 0; len < 80; ++len)
    for (int round = 0; round < 40; ++round) check(random_text(len));
  // The worst case fills the promised room exactly.
  check(std::string(40, '\x01'));
  // Long texts: a plain run up to near a piece's end (16 KiB), then a
  // sequence (or a broken one) across it, at every offset.
  constexpr size_t kPiece = 16 << 10;
  for (const std::string seq : {"\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xC3\xA9", "\xF0\x9F\x98", "\x80\x80\x80\x80",
                                "\xF0\x80\x80\x80\x80", "\xBF\xBF\xBF\xBF\xBF\xBF"})
    for (size_t back = 0; back <= 6; ++back) {
      std::string s(kPiece - back, 'x');
      s += seq;
      s += random_text(kPiece + 100);
      check(s);
    }
  check(random_text(3 * kPiece + 17));
}

TEST(JsonWriterTest, Base64) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                                         {"\xff\xfe\xfd\xfc", "//79/A=="}}) {
    std::string out;
    AppendBase64(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Every byte value in every position of a 3-byte group and every length of
// the tail, against an encoder that takes one 6-bit group at a time; the
// output goes after text already in the buffer.
TEST(JsonWriterTest, Base64MatchesBitByBitEncoding) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [&](std::string_view in) {
    std::string out;
    size_t bits = in.size() * 8;
    for (size_t b = 0; b < bits; b += 6) {
      unsigned v = 0;
      for (size_t k = b; k < b + 6; ++k)
        v = v << 1 | (k < bits ? (static_cast<unsigned char>(in[k / 8]) >> (7 - k % 8)) & 1 : 0);
      out.push_back(alphabet[v]);
    }
    while (out.size() % 4) out.push_back('=');
    return out;
  };
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b * 7 + round * 85));
  for (size_t len = 0; len <= all.size(); len += len < 40 ? 1 : 37) {
    for (size_t from : {size_t{0}, size_t{1}, size_t{2}}) {
      std::string_view in = std::string_view(all).substr(from, len);
      std::string out = "prefix";
      AppendBase64(out, in);
      ASSERT_EQ(out, "prefix" + reference(in)) << "length " << in.size() << " from " << from;
    }
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double v;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0, "0"}, {1, "1"}, {0.5, "0.5"}, {-2.25, "-2.25"}, {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
                                         {9007199254740993.0, "9007199254740992"},
                                         {12345678901234567890.0, "12345678901234567000"},
                                         {-1.5e17, "-150000000000000000"}}) {
    std::string out;
    AppendJsonDouble(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonWriterTest, NestedContainersAndCommas) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("a", 1);
  w.Member("b", std::string("x"));
  w.Key("c");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("d");
  w.Bytes("hi");
  w.Key("e");
  w.Raw("{\"z\":0}");
  w.Member("f", uint64_t{18446744073709551615ull});
  w.EndObject();
  EXPECT_EQ(out, "{\"a\":1,\"b\":\"x\",\"c\":[true,null,{},[]],\"d\":\"aGk=\",\"e\":{\"z\":0},\"f\":18446744073709551615}");
}

}  // namespace
}  // namespace dorrik

namespace dorrik {
namespace {

TEST(JsonConventionTest, SortedMapsNullListsAndEscapes) {
  std::unordered_map<std::string, int> counts{{"b", 2}, {"a<", 1}, {"B", 3}};
  std::optional<std::vector<std::string>> never;
  std::optional<std::vector<std::string>> empty{std::vector<std::string>{}};
  std::optional<std::vector<std::string>> one{std::vector<std::string>{"x&y"}};
  std::string text = JsonText([&](JsonWriter& w) {
    w.BeginObject();
    w.Key("Counts");
    WriteSortedMap(w, counts, [&](int v) { w.Int(v); });
    for (auto* list : {&never, &empty, &one}) {
      w.Key("L");
      WriteList(w, *list, [&](const std::string& v) { w.String(v); });
    }
    w.EndObject();
  });
  EXPECT_EQ(text, R"({"Counts":{"B":3,"a\u003c":1,"b":2},"L":null,"L":[],"L":["x\u0026y"]})");
}

}  // namespace
}  // namespace dorrik
