#include "brackwin/internal/brackwinwaf/repeated_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwin::brackwinwaf {
namespace {

// Runs `texts` through one list: what Find gave for each.
std::vector<int64_t> FindAll(RepeatedTexts& r, const std::vector<std::string>& texts) {
  r.Start(texts.size());
  std::vector<int64_t> got;
  for (size_t i = 0; i < texts.size(); ++i) {
    got.push_back(r.Find(texts[i], static_cast<uint32_t>(i), [&](uint32_t k) { return std::string_view(texts[k]); }));
  }
  return got;
}

TEST(RepeatedTexts, FindsTheEarlierValueOfTheSameText) {
  RepeatedTexts r;
  // Texts alike in length and ends but not in the middle, short texts,
  // the empty text and a prefix of another.
  const std::vector<std::string> texts = {"Blue cotton shirt size M", "19.99", "Blue cotton shirt size M", "",
                                          "19.99", "Blue cotton shirt size L", "", "ab", "abc", "ab",
                                          "SKU-1000", "SKU-1001", "SKU-1000", "json.a.array_0.x", "json.a.array_1.x"};
  const std::vector<int64_t> want = {-1, -1, 0, -1, 1, -1, 3, -1, -1, 7, -1, -1, 10, -1, -1};
  EXPECT_EQ(FindAll(r, texts), want);
  // A new list knows nothing of the last one's texts.
  EXPECT_EQ(FindAll(r, {"19.99", "x", "19.99"}), (std::vector<int64_t>{-1, -1, 0}));
}

TEST(RepeatedTexts, CollisionsNeverGiveAnotherText) {
  // More distinct texts than the table has slots, each met twice: every
  // answer names an earlier copy of the same text, and most are found.
  RepeatedTexts r;
  std::vector<std::string> texts;
  const size_t n = RepeatedTexts::kMaxSlots * 2;
  for (size_t i = 0; i < n; ++i) {
    texts.push_back("value-" + std::to_string(i));
    texts.push_back("value-" + std::to_string(i));
  }
  texts.push_back(std::string(40, 'x') + "a" + std::string(40, 'x'));
  texts.push_back(std::string(40, 'x') + "b" + std::string(40, 'x'));
  const std::vector<int64_t> got = FindAll(r, texts);
  size_t found = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (got[i] < 0) continue;
    ASSERT_LT(static_cast<size_t>(got[i]), i);
    ASSERT_EQ(texts[static_cast<size_t>(got[i])], texts[i]) << i;
    ++found;
  }
  EXPECT_EQ(found, n);
  EXPECT_EQ(got.back(), -1);
}

}  // namespace
}  // namespace brackwin::brackwinwaf
