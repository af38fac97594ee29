#include "core/json/writer.h"

#include <cstdlib>

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorrik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char* PutU(char* to, unsigned cp) {
  to[0] = '\\';
  to[1] = 'u';
  to[2] = kHex[(cp >> 12) & 15];
  to[3] = kHex[(cp >> 8) & 15];
  to[4] = kHex[(cp >> 4) & 15];
  to[5] = kHex[cp & 15];
  return to + 6;
}

char* Put2(char* to, char a, char b) {
  to[0] = a;
  to[1] = b;
  return to + 2;
}

// Length of a valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The bytes written as they are: printable ASCII but for the quote, the
// backslash and the three that HTML gives a meaning to. One look-up per
// byte in the common run of such bytes.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlain;

// Writes the escaped bytes of `s` (no quotes) at `to`, which has room for
// 6 bytes of output per byte of `s`: the most any byte takes (\u00XX, and a
// stray byte's three of U+FFFD; U+2028 takes six for three). Plain bytes
// are found and copied 16 at a time.
char* EscapeInto(char* to, std::string_view s) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
#endif
  for (;;) {
#if defined(__SSE2__)
    // A run of plain bytes. The 16 bytes are stored whole even when only
    // the first few are plain: the room per byte covers it.
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      // Signed: bytes from 0x80 on count as below 0x20, and take the slow path.
      __m128i odd = _mm_cmplt_epi8(v, space);
      odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
      odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, amp));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
      if (mask == 0) {
        i += 16;
        to += 16;
        continue;
      }
      const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
      i += plain;
      to += plain;
      break;
    }
#endif
    // The tail under 16 bytes (this stops at once after a break above);
    // without SSE2, every run of plain bytes.
    while (i < n && kPlain.plain[bytes[i]]) *to++ = static_cast<char>(bytes[i++]);
    if (i == n) return to;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      const size_t len = Utf8Len(s, i);
      if (len == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
        to = PutU(to, bytes[i + 2] == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else if (len) {
        std::memcpy(to, bytes + i, len);
        to += len;
        i += len;
      } else {
        std::memcpy(to, "\xEF\xBF\xBD", 3);
        to += 3;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': to = Put2(to, '\\', '"'); break;
      case '\\': to = Put2(to, '\\', '\\'); break;
      case '\n': to = Put2(to, '\\', 'n'); break;
      case '\r': to = Put2(to, '\\', 'r'); break;
      case '\t': to = Put2(to, '\\', 't'); break;
      default: to = PutU(to, c);
    }
    ++i;
  }
}

}  // namespace

char* WriteJsonString(char* to, std::string_view s) {
  *to++ = '"';
  to = EscapeInto(to, s);
  *to++ = '"';
  return to;
}

void AppendJsonString(std::string& out, std::string_view s) {
  // A short text (a name, most values) is escaped on the stack and
  // appended once.
  constexpr size_t kShort = 64;
  if (s.size() <= kShort) {
    char text[JsonStringRoom(kShort)];
    out.append(text, static_cast<size_t>(WriteJsonString(text, s) - text));
    return;
  }
  // Escaped a piece at a time into room made for the worst case, so that a
  // long text needs no more than a piece's worth of room beyond its own.
  // A piece ends where no UTF-8 sequence goes on across the end, so that
  // each sequence is judged whole: before a byte that does not go on a
  // sequence, or else where the three bytes before it all go on one.
  constexpr size_t kPiece = 16 << 10;
  auto goes_on = [&s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t at = out.size();
  out.resize(at + JsonStringRoom(std::min(s.size(), kPiece)));
  char* to = out.data() + at;
  *to++ = '"';
  while (s.size() > kPiece) {
    size_t cut = kPiece;
    if (goes_on(cut))
      for (size_t back = 1; back <= 3; ++back)
        if (!goes_on(kPiece - back)) {
          cut = kPiece - back;
          break;
        }
    to = EscapeInto(to, s.substr(0, cut));
    s.remove_prefix(cut);
    at = static_cast<size_t>(to - out.data());
    out.resize(at + JsonStringRoom(std::min(s.size(), kPiece)));
    to = out.data() + at;
  }
  to = EscapeInto(to, s);
  *to++ = '"';
  out.resize(static_cast<size_t>(to - out.data()));
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two output characters of every 12-bit half of a 3-byte group: one
// look-up and one 2-byte store per half instead of two of each. Bodies are
// the bulk of an upload batch, so this loop is one of its hot ones.
struct Base64Pairs {
  char pair[4096][2] = {};
  constexpr Base64Pairs() {
    for (unsigned v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64[v >> 6];
      pair[v][1] = kBase64[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

}  // namespace

char* WriteBase64(char* p, std::string_view in) {
  const auto* d = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3, p += 4) {
    uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    std::memcpy(p, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(p + 2, kBase64Pairs.pair[v & 0xfff], 2);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{d[i]} << 16;
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[(v >> 12) & 63];
    *p++ = kBase64[(v >> 6) & 63];
    *p++ = '=';
  }
  return p;
}

void AppendBase64(std::string& out, std::string_view in) {
  size_t start = out.size();
  out.resize(start + Base64Room(in.size()));
  WriteBase64(out.data() + start, in);
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    size_t e = s.find('e');
    out.append(s.substr(0, e + 2));  // mantissa, 'e', sign
    std::string_view digits = s.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);  // e-07 -> e-7 as a peer writes it
    out.append(digits);
    return;
  }
  if (a >= 1e16) {
    // Fixed notation would print the double's exact integer value
    // (12345678901234567168); peers write the shortest digits padded with
    // zeros (12345678901234567000).
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, r.ptr - buf);
    size_t e = s.find('e');
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    size_t digits = 0;
    for (char c : s.substr(0, e)) {
      if (c == '-') out.push_back(c);
      else if (c != '.') {
        out.push_back(c);
        ++digits;
      }
    }
    out.append(static_cast<size_t>(exp + 1) - digits, '0');
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) first_.back() = false;
    else out_.push_back(',');
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  Separate();
  AppendJsonDouble(out_, v);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Bytes(std::string_view bytes) {
  Separate();
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace dorrik
