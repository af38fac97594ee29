#include "core/json/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace dorrik {
namespace {

// Sextet of each byte of the alphabet whose last two letters are c62 and
// c63; -1 for bytes outside it.
constexpr std::array<int8_t, 256> SextetTable(unsigned char c62, unsigned char c63) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t[c62] = 62;
  t[c63] = 63;
  return t;
}

constexpr std::array<int8_t, 256> kSextet = SextetTable('+', '/');

}  // namespace

bool DecodeBase64Bounded(std::string_view in, size_t limit, std::string& out, std::string* error) {
  out.clear();
  out.reserve(std::min(limit, in.size() / 4 * 3));
  uint32_t acc = 0;
  int n = 0;      // sextets in the current quantum
  int pad = 0;    // '=' seen in the current quantum
  size_t quantum_start = 0;
  auto illegal = [&](size_t at) {
    *error = "illegal base64 data at input byte " + std::to_string(at);
    return false;
  };
  auto put = [&](char c) {
    if (out.size() < limit) out.push_back(c);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    // Whole quanta of alphabet bytes, while they fit under the limit, in
    // one step each; padding, line breaks, bad bytes and the cut at the
    // limit go the careful way below.
    if (n == 0 && pad == 0) {
      // The output grows once for every quantum that may follow and is cut
      // back to what was written.
      const size_t room = limit - std::min(limit, out.size());
      const size_t quanta = std::min(room / 3, (in.size() - i) / 4);
      if (quanta > 0) {
        const size_t base = out.size();
        out.resize(base + quanta * 3);
        char* p = out.data() + base;
        const unsigned char* src = reinterpret_cast<const unsigned char*>(in.data());
        size_t done = 0;
        for (; done < quanta; ++done, i += 4, p += 3) {
          const int a = kSextet[src[i]], b = kSextet[src[i + 1]], c = kSextet[src[i + 2]], d = kSextet[src[i + 3]];
          if ((a | b | c | d) < 0) break;
          const uint32_t q = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                             static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
          p[0] = static_cast<char>(q >> 16);
          p[1] = static_cast<char>((q >> 8) & 0xff);
          p[2] = static_cast<char>(q & 0xff);
        }
        out.resize(base + done * 3);
      }
      if (i >= in.size()) break;
    }
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0 && pad == 0) quantum_start = i;
    if (c == '=') {
      if (n < 2) return illegal(i);
      ++pad;
      if (n + pad == 4) {
        if (n == 2) put(static_cast<char>(acc >> 4));
        else {
          put(static_cast<char>(acc >> 10));
          put(static_cast<char>((acc >> 2) & 0xff));
        }
        // Only line breaks may follow the padding.
        for (size_t j = i + 1; j < in.size(); ++j)
          if (in[j] != '\r' && in[j] != '\n') return illegal(j);
        return true;
      }
      continue;
    }
    if (pad > 0) return illegal(i);
    int v = kSextet[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      put(static_cast<char>(acc >> 16));
      put(static_cast<char>((acc >> 8) & 0xff));
      put(static_cast<char>(acc & 0xff));
      acc = 0;
      n = 0;
    }
  }
  if (n != 0 || pad != 0) return illegal(quantum_start);
  return true;
}

namespace {

constexpr std::array<int8_t, 256> kUrlSextet = SextetTable('-', '_');

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

bool DecodeBase64RawURL(std::string_view in, std::string& out, std::string* error) {
  // Written through a pointer into room sized for the whole input, then
  // cut to what was written.
  out.resize(in.size() / 4 * 3 + 3);
  char* p = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n_in = in.size();
  uint32_t acc = 0;
  int n = 0;
  size_t last = 0;  // position of the last alphabet byte
  size_t i = 0;
  for (; i < n_in; ++i) {
    // Whole quanta in one step while no line break or bad byte shows.
    if (n == 0) {
      while (i + 4 <= n_in) {
        const int a = kUrlSextet[src[i]], b = kUrlSextet[src[i + 1]], c = kUrlSextet[src[i + 2]],
                  d = kUrlSextet[src[i + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t q = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        p[0] = static_cast<char>(q >> 16);
        p[1] = static_cast<char>((q >> 8) & 0xff);
        p[2] = static_cast<char>(q & 0xff);
        p += 3;
        last = i + 3;
        i += 4;
      }
      if (i >= n_in) break;
    }
    const unsigned char c = src[i];
    if (c == '\r' || c == '\n') continue;
    const int v = kUrlSextet[c];
    if (v < 0) {
      out.clear();
      if (error) *error = "illegal base64 data at input byte " + std::to_string(i);
      return false;
    }
    last = i;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      p[0] = static_cast<char>(acc >> 16);
      p[1] = static_cast<char>((acc >> 8) & 0xff);
      p[2] = static_cast<char>(acc & 0xff);
      p += 3;
      acc = 0;
      n = 0;
    }
  }
  if (n == 1) {
    out.clear();
    if (error) *error = "illegal base64 data at input byte " + std::to_string(last);
    return false;
  }
  if (n == 2) *p++ = static_cast<char>(acc >> 4);
  if (n == 3) {
    *p++ = static_cast<char>(acc >> 10);
    *p++ = static_cast<char>((acc >> 2) & 0xff);
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return true;
}

void AppendBase64RawURL(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  out.reserve(out.size() + (n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t q = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
    out.push_back(kUrlAlphabet[q >> 18]);
    out.push_back(kUrlAlphabet[(q >> 12) & 63]);
    out.push_back(kUrlAlphabet[(q >> 6) & 63]);
    out.push_back(kUrlAlphabet[q & 63]);
  }
  if (n - i == 1) {
    const uint32_t q = static_cast<uint32_t>(p[i]) << 16;
    out.push_back(kUrlAlphabet[q >> 18]);
    out.push_back(kUrlAlphabet[(q >> 12) & 63]);
  } else if (n - i == 2) {
    const uint32_t q = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8;
    out.push_back(kUrlAlphabet[q >> 18]);
    out.push_back(kUrlAlphabet[(q >> 12) & 63]);
    out.push_back(kUrlAlphabet[(q >> 6) & 63]);
  }
}

}  // namespace dorrik
