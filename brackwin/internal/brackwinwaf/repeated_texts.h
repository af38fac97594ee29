// Finds a value whose text an earlier value of the same list had.
//
// A body's arrays repeat texts (every item of an order has the same
// title, price or flag), and a text's transformations, its pre-filters'
// answers and a pure operator's miss depend on the text alone: an answer
// worked out for the first copy holds for the others. The table is
// direct-mapped on a hash of the text's length and ends, so each value
// costs one probe and at most one comparison whatever the list holds: a
// collision only loses the reuse, never gives a wrong answer. Its storage
// is kept from list to list and bounded; a stamp per list makes clearing
// it unnecessary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace brackwin::brackwinwaf {

class RepeatedTexts {
 public:
  // Most slots the table grows to (8 bytes each).
  static constexpr size_t kMaxSlots = 4096;

  // Starts a list of `n` values: no earlier list's text is found again.
  void Start(size_t n) {
    size_t slots = 64;
    while (slots < 2 * n && slots < kMaxSlots) slots *= 2;
    if (slots_.size() < slots) {
      slots_.assign(slots, 0);
      stamp_ = 0;
    }
    mask_ = slots - 1;
    if (++stamp_ == 0) {
      std::fill(slots_.begin(), slots_.end(), 0);
      stamp_ = 1;
    }
  }

  // The index of an earlier value of the list whose text is `text`, as
  // `text_of(index)` gives the texts noted; otherwise -1, and value `i`
  // is noted in the text's place.
  template <typename TextOf>
  int64_t Find(std::string_view text, uint32_t i, const TextOf& text_of) {
    uint64_t& slot = slots_[Hash(text) & mask_];
    if ((slot >> 32) == stamp_) {
      const auto j = static_cast<uint32_t>(slot);
      if (text_of(j) == text) return j;
    }
    slot = (uint64_t{stamp_} << 32) | i;
    return -1;
  }

 private:
  static uint64_t Hash(std::string_view text) {
    const size_t n = text.size();
    const char* p = text.data();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t x, y;
      std::memcpy(&x, p, 4);
      std::memcpy(&y, p + n - 4, 4);
      a = x;
      b = y;
    } else if (n > 0) {
      a = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
          uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = (a ^ (n * k)) * k;
    h = (h ^ (h >> 29) ^ b) * k;
    return h ^ (h >> 32);
  }

  std::vector<uint64_t> slots_;
  uint64_t mask_ = 0;
  uint32_t stamp_ = 0;
};

}  // namespace brackwin::brackwinwaf
