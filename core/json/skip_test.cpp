#include "core/json/skip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dorrik {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// Pads `inner` so that its interesting bytes fall at the given offset from a
// 64-byte block boundary, then checks the block reader against the
// byte-by-byte one.
void ExpectSameAt(const std::string& text, size_t start) {
  EXPECT_EQ(JsonContainerEnd(text, start), JsonContainerEndBytewise(text, start)) << text << " from " << start;
}

TEST(JsonSkipTest, Table) {
  struct Case {
    std::string json;
    size_t end;  // past the close, or npos
  };
  const std::vector<Case> cases = {
      {"{}", 2},
      {"[1,2,3] tail", 7},
      {R"({"a":"}"})", 9},
      {R"({"a":"\"}"})", 11},
      {R"({"a":"\\"})", 10},
      {R"({"a":"\\\"]"} x)", 13},
      {R"([{"x":[{"y":"]}"}]}],)", 20},
      {R"({"a":[1,2)", kNpos},
      {R"({"a":"unclosed})", kNpos},
      {R"({\"a":1})", 8},  // a backslash outside a string escapes nothing
      {R"({\}x)", 3},
      {"", kNpos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonContainerEndBytewise(c.json, 0), c.end) << c.json;
    // The same text placed at every offset around the block boundaries.
    for (size_t pad = 0; pad < 130; ++pad) {
      const std::string text = std::string(pad, ' ') + c.json;
      if (c.json.empty()) continue;
      const size_t want = c.end == kNpos ? kNpos : c.end + pad;
      EXPECT_EQ(JsonContainerEnd(text, pad), want) << c.json << " padded by " << pad;
    }
  }
}

TEST(JsonSkipTest, LongValuesAcrossBlocks) {
  // Long strings with escapes and runs of backslashes ending at every
  // position of a block, nested containers spanning many blocks.
  for (size_t run = 0; run < 8; ++run) {
    for (size_t lead = 0; lead < 70; ++lead) {
      std::string text = R"({"k":[")" + std::string(lead, 'x') + std::string(run, '\\') + R"("]"],"z":{"y":[]}})";
      ExpectSameAt(text, 0);
      text += std::string(200, ' ');
      ExpectSameAt(text, 0);
    }
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += R"({"a":[)";
  for (int i = 0; i < 300; ++i) deep += "]}";
  EXPECT_EQ(JsonContainerEnd(deep, 0), deep.size());
  EXPECT_EQ(JsonContainerEnd(deep.substr(0, deep.size() - 1), 0), kNpos);
}

TEST(JsonSkipTest, RandomTextsAgree) {
  // Texts over the bytes that matter, valid JSON or not.
  std::mt19937 rng(20261216);
  const std::string alphabet = "\"\\{}[]a :,";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(1, 400);
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 2 ? "{" : "[";
    const size_t n = length(rng);
    for (size_t k = 0; k < n; ++k) text += alphabet[pick(rng)];
    ExpectSameAt(text, 0);
    if (::testing::Test::HasFailure()) return;
  }
  // Texts of tokens, backslashes only inside strings, so the block reader
  // keeps to its fast path across escapes, runs and block ends.
  const std::vector<std::string> tokens = {"{", "}", "[", "]", ",", ":", "1", " ", "\"\"", "\"x\""};
  const std::vector<std::string> inner = {"a", "\\\\", "\\\"", "]", "}", "{", "xxxxxxxxxxxxxxxx", "\\u0041"};
  std::uniform_int_distribution<size_t> token(0, tokens.size() + 1);
  std::uniform_int_distribution<size_t> piece(0, inner.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text = "{";
    const size_t n = length(rng) / 4;
    for (size_t k = 0; k < n; ++k) {
      const size_t t = token(rng);
      if (t < tokens.size()) {
        text += tokens[t];
        continue;
      }
      text += '"';
      for (size_t m = piece(rng); m > 0; --m) text += inner[piece(rng)];
      if (t == tokens.size()) text += '"';
    }
    ExpectSameAt(text, 0);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace dorrik
