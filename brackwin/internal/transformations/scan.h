// Word-at-a-time byte scanning for the decoders' fast paths: eight bytes
// are tested per step, each test giving a mask with the high bit set in
// every byte that qualifies.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace brackwin::transformations::scan {

static_assert(std::endian::native == std::endian::little, "byte masks are read lowest address first");

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;
inline constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;

inline uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline void Store(char* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

// Bytes equal to b.
inline uint64_t Eq(uint64_t w, unsigned char b) {
  uint64_t x = w ^ (kOnes * b);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}
// Bytes below n (n at most 0x80).
inline uint64_t Below(uint64_t w, unsigned char n) { return ~(((w & kLow7) + kOnes * (0x80 - n)) | w) & kHigh; }
// Bytes at or above 0x80.
inline uint64_t High(uint64_t w) { return w & kHigh; }
// Bytes from lo to hi (both below 0x80).
inline uint64_t InRange(uint64_t w, unsigned char lo, unsigned char hi) {
  uint64_t low = w & kLow7;
  uint64_t ge_lo = low + kOnes * (0x80 - lo);
  uint64_t gt_hi = low + kOnes * (0x80 - hi - 1);
  return ge_lo & ~gt_hi & ~w & kHigh;
}
// ASCII capitals A-Z.
inline uint64_t Upper(uint64_t w) {
  uint64_t low = w & kLow7;
  uint64_t ge_a = low + kOnes * (0x80 - 'A');
  uint64_t gt_z = low + kOnes * (0x80 - 'Z' - 1);
  return ge_a & ~gt_z & ~w & kHigh;
}

// Index of the first byte from `from` for which `mask(word)` flags a byte or
// `exact(byte)` holds for the tail; s.size() when there is none. Flags
// from `mask` may be candidates only: each is confirmed with `exact`.
template <class Mask, class Exact>
inline size_t Find(std::string_view s, size_t from, Mask mask, Exact exact) {
  const char* p = s.data();
  size_t i = from;
  const size_t n = s.size();
  while (i + 8 <= n) {
    uint64_t m = mask(Load(p + i));
    while (m) {
      size_t at = i + (std::countr_zero(m) >> 3);
      if (exact(static_cast<unsigned char>(p[at]))) return at;
      m &= m - 1;
    }
    i += 8;
  }
  for (; i < n; ++i)
    if (exact(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

}  // namespace brackwin::transformations::scan
