#include "core/json/skip.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorrik {
namespace {

constexpr size_t kNpos = std::string_view::npos;
constexpr size_t kBlock = 64;

// The block steps are inlined into each build of the skipping loop.
#define DORRIK_INLINE inline __attribute__((always_inline))

// The state carried from byte to byte and from block to block.
struct SkipState {
  size_t depth = 0;
  bool in_string = false;
  bool escape = false;  // the next byte is escaped (inside a string)
};

// Steps through b[i, end); the position past the closing bracket, or npos
// when it is not in this span.
size_t SkipBytes(const char* b, size_t i, size_t end, SkipState& st) {
  for (; i < end; ++i) {
    const char c = b[i];
    if (st.in_string) {
      if (st.escape) {
        st.escape = false;
      } else if (c == '\\') {
        st.escape = true;
      } else if (c == '"') {
        st.in_string = false;
      }
    } else if (c == '"') {
      st.in_string = true;
    } else if (c == '{' || c == '[') {
      ++st.depth;
    } else if ((c == '}' || c == ']') && --st.depth == 0) {
      return i + 1;
    }
  }
  return kNpos;
}

// Bitmasks of one block: bit k stands for byte k.
struct BlockMasks {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};

#if defined(__SSE2__)
DORRIK_INLINE uint64_t Mask16(__m128i eq, int shift) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(eq))) << shift;
}

DORRIK_INLINE BlockMasks ClassifyBlock(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // With bit 5 cleared, "{" (0x7B) reads as "[" (0x5B) and "}" as "]", and
  // no other byte does: one compare finds each pair.
  const __m128i fold = _mm_set1_epi8(static_cast<char>(~0x20));
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  BlockMasks m;
  // Written out four times: a loop here is not unrolled at -O2.
#define DORRIK_CLASSIFY16(k)                                                          \
  do {                                                                                \
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (k))); \
    const __m128i folded = _mm_and_si128(v, fold);                                    \
    m.quote |= Mask16(_mm_cmpeq_epi8(v, quote), 16 * (k));                            \
    m.backslash |= Mask16(_mm_cmpeq_epi8(v, backslash), 16 * (k));                    \
    m.open |= Mask16(_mm_cmpeq_epi8(folded, open), 16 * (k));                         \
    m.close |= Mask16(_mm_cmpeq_epi8(folded, close), 16 * (k));                       \
  } while (0)
  DORRIK_CLASSIFY16(0);
  DORRIK_CLASSIFY16(1);
  DORRIK_CLASSIFY16(2);
  DORRIK_CLASSIFY16(3);
#undef DORRIK_CLASSIFY16
  return m;
}
#else
DORRIK_INLINE BlockMasks ClassifyBlock(const char* p) {
  BlockMasks m;
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    switch (p[k]) {
      case '"': m.quote |= bit; break;
      case '\\': m.backslash |= bit; break;
      case '{': case '[': m.open |= bit; break;
      case '}': case ']': m.close |= bit; break;
      default: break;
    }
  }
  return m;
}
#endif

// Bit k set when an odd number of the bits 0..k of `x` are set.
DORRIK_INLINE uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
constexpr uint64_t kOddBits = ~kEvenBits;

// The bytes escaped by a backslash: those after an odd run of backslashes
// (the first byte too when `carry` says the last block ended with one).
// `carry` becomes whether this block does. Adding a run's lowest bit to the
// run carries past its end, so the bit just after each run is found
// without a loop; its parity against the run's start gives the run's.
DORRIK_INLINE uint64_t EscapedBytes(uint64_t backslash, bool& carry) {
  const uint64_t first = carry ? 1 : 0;
  const uint64_t b = backslash & ~first;  // an escaped backslash escapes nothing
  const uint64_t starts = b & ~(b << 1);
  const uint64_t after_even = (b + (starts & kEvenBits)) & ~b;
  uint64_t after_odd = 0;
  carry = __builtin_add_overflow(b, starts & kOddBits, &after_odd);
  after_odd &= ~b;
  return first | (after_even & kOddBits) | (after_odd & kEvenBits);
}

// One block of 64 bytes at p: the offset in it past the closing bracket,
// or npos. False in `fast` (with the state untouched) when a backslash lies
// outside a string, where it escapes nothing: the caller steps through
// such a block byte by byte.
DORRIK_INLINE size_t SkipBlock(const char* p, SkipState& st, bool& fast) {
  const BlockMasks m = ClassifyBlock(p);
  uint64_t quote = m.quote;
  bool carry = st.escape;
  if (m.backslash != 0 || carry) quote &= ~EscapedBytes(m.backslash, carry);
  // Inside a string: from an opening quote up to (not with) its closing one.
  const uint64_t inside = PrefixXor(quote) ^ (st.in_string ? ~uint64_t{0} : 0);
  if ((m.backslash & ~inside) != 0) {
    fast = false;
    return kNpos;
  }
  fast = true;
  st.escape = carry;
  st.in_string = (inside >> 63) != 0;
  const uint64_t open = m.open & ~inside;
  const uint64_t close = m.close & ~inside;
  const size_t opens = static_cast<size_t>(__builtin_popcountll(open));
  const size_t closes = static_cast<size_t>(__builtin_popcountll(close));
  if (closes < st.depth) {
    // The nesting cannot come down to zero inside this block.
    st.depth = st.depth + opens - closes;
    return kNpos;
  }
  // It first comes down to zero at a close where the closes so far match
  // the depth before the block and the opens so far.
  for (uint64_t c = close; c != 0; c &= c - 1) {
    const int k = __builtin_ctzll(c);
    const uint64_t upto = (uint64_t{2} << k) - 1;  // bits 0..k (all for k = 63)
    if (st.depth + static_cast<size_t>(__builtin_popcountll(open & upto)) ==
        static_cast<size_t>(__builtin_popcountll(close & upto))) {
      return static_cast<size_t>(k) + 1;
    }
  }
  st.depth = st.depth + opens - closes;
  return kNpos;
}

}  // namespace

// Built twice, the second for processors with a population count
// instruction, chosen once at load time. Not under ThreadSanitizer: the
// choice runs as the program is loaded, before the sanitizer's runtime is
// set up, and the instrumented resolver crashes there.
#if defined(__SANITIZE_THREAD__)
#define DORRIK_POPCNT_CLONES
#else
#define DORRIK_POPCNT_CLONES __attribute__((target_clones("default", "popcnt")))
#endif

DORRIK_POPCNT_CLONES size_t JsonContainerEnd(std::string_view s, size_t i) {
  const char* b = s.data();
  const size_t n = s.size();
  SkipState st;
  bool fast = true;
  for (; i + kBlock <= n; i += kBlock) {
    const size_t at = SkipBlock(b + i, st, fast);
    if (at != kNpos) return i + at;
    if (!fast) {
      const size_t end = SkipBytes(b, i, i + kBlock, st);
      if (end != kNpos) return end;
    }
  }
  if (i >= n) return kNpos;
  // The tail, padded with blanks to a whole block.
  char tail[kBlock];
  const size_t left = n - i;
  std::memcpy(tail, b + i, left);
  std::memset(tail + left, ' ', kBlock - left);
  const size_t at = SkipBlock(tail, st, fast);
  if (fast) return at == kNpos ? kNpos : i + at;
  return SkipBytes(b, i, n, st);
}

size_t JsonContainerEndBytewise(std::string_view s, size_t i) {
  SkipState st;
  return SkipBytes(s.data(), i, s.size(), st);
}

}  // namespace dorrik
