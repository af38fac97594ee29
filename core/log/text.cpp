/*
 * Renders values and printf-style messages in Go's text layout, appending to the caller's string.
 * A double that is not a special value is split into its shortest digits and an exponent, which
 * each float writer lays out in its own way. The formatter reads its format once from left to
 * right, and an argument writes itself through its type-erased callback unless the verb needs its
 * number. Padding comes last, over what the verb has just appended.
 */
#include "core/log/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorrik::text {

namespace {

// NaN, the infinities and the zeros, written as Go's %v writes them; false
// for every other value.
bool AppendSpecialFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
  } else if (v == 0) {
    // -0.0 compares equal to 0, so only the sign bit tells the two zeros apart.
    out.append(std::signbit(v) ? "-0" : "0");
  } else {
    return false;
  }
  return true;
}

// The shortest round-trip digits of a finite `v` in scientific form, split
// into the mantissa ("-1.25", a view into `buf`) and the decimal exponent.
struct Scientific {
  std::string_view mantissa;
  int exponent;
};
Scientific ShortestScientific(double v, char (&buf)[64]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t e = sci.find('e');
  // The exponent is copied because atoi needs a terminating null, which to_chars does not write;
  // atoi takes the sign and leading zeros, so "-07" gives -7.
  return {sci.substr(0, e), std::atoi(std::string(sci.substr(e + 1)).c_str())};
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (AppendSpecialFloat(out, v)) return;
  // Shortest round-trip digits, then Go's %v layout: exponent form when the
  // exponent is below -4 or at least 21.
  char buf[64];
  const auto [mant, exp] = ShortestScientific(v, buf);
  if (exp < -4 || exp >= 21) {
    out.append(mant);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // At least two exponent digits: 1e21 becomes "1e+21" and 0.00001 becomes "1e-05".
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return;
  }
  // Overwrites the digits that `mant` points to, so `mant` must not be used from here on.
  auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // std::to_chars(fixed) without precision gives the shortest round-trip form.
  out.append(buf, f.ptr);
}

void AppendPlainDecimal(std::string& out, double v) {
  if (AppendSpecialFloat(out, v)) return;
  char buf[64];
  auto [mant, exp] = ShortestScientific(v, buf);
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) if (c != '.') digits.push_back(c);
  const int n = static_cast<int>(digits.size());
  // 1e-7 has digits "1" and exponent -7, so six zeros follow the point.
  if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits);
  } else if (exp + 1 >= n) {
    // 1e23 has one digit and exponent 23, so 23 zeros fill up the integer part.
    out.append(digits).append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
    out.append(digits, 0, static_cast<size_t>(exp + 1)).push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

namespace detail {
namespace {

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  // Read as unsigned, bytes from 0x80 up are not taken for control characters and are copied as
  // they are, which keeps UTF-8 text intact; 0x1b becomes "\x1b".
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Widens what was appended since `start` to `width` bytes, with blanks behind it or with blanks or
// zeros before it. Text already that wide is left alone, never cut.
void Pad(std::string& out, size_t start, int width, bool left, bool zero) {
  size_t len = out.size() - start;
  if (width <= 0 || len >= static_cast<size_t>(width)) return;
  size_t fill = width - len;
  if (left) {
    out.append(fill, ' ');
  } else {
    size_t at = start;
    // Zeros go behind a sign: "-5" at width 4 becomes "-005".
    if (zero && at < out.size() && (out[at] == '-' || out[at] == '+')) ++at;
    out.insert(at, fill, zero ? '0' : ' ');
  }
}

}  // namespace

void Format(std::string& out, std::string_view f, const Arg* args, size_t n) {
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) { out.append("%!(NOVERB)"); break; }
    bool plus = false, minus = false, zero = false, space = false, sharp = false;
    // Flags come in any order and may repeat. A leading 0 is taken here, so "%05d" gives the zero
    // flag and width 5.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '+') plus = true;
      else if (fl == '-') minus = true;
      else if (fl == '0') zero = true;
      else if (fl == ' ') space = true;
      else if (fl == '#') sharp = true;
      else break;
    }
    (void)space; (void)sharp;
    int width = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') width = width * 10 + (f[i++] - '0');
    // -1 means that no precision was given; a point without digits means 0.
    int prec = -1;
    if (i < f.size() && f[i] == '.') {
      ++i;
      prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') prec = prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) { out.append("%!(NOVERB)"); break; }
    char verb = f[i++];
    if (verb == '%') { out.push_back('%'); continue; }
    if (next >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[next++];
    size_t start = out.size();
    switch (verb) {
      case 'd':
        if (a.is_integer) {
          if (plus && a.as_int >= 0) out.push_back('+');
          out.append(std::to_string(a.as_int));
        } else {
          a.append(out, a.value, false);
        }
        break;
      case 'x':
      case 'X':
        if (a.is_integer) {
          char buf[32];
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX",
                        static_cast<unsigned long long>(a.as_int));
          out.append(buf);
        } else {
          // Any other value is rendered as text first, then each byte becomes two hex digits: "hi"
          // gives 6869.
          std::string s;
          a.append(s, a.value, false);
          static const char* lo = "0123456789abcdef";
          static const char* up = "0123456789ABCDEF";
          const char* h = verb == 'x' ? lo : up;
          for (unsigned char ch : s) {
            out.push_back(h[ch >> 4]);
            out.push_back(h[ch & 15]);
          }
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (a.is_float || a.is_integer) {
          double d = a.is_float ? a.as_double : static_cast<double>(a.as_int);
          char spec[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
          char buf[512];
          std::snprintf(buf, sizeof buf, spec, prec < 0 ? 6 : prec, d);
          // Without a precision, %g means the shortest round-trip digits, not C's default of six.
          if (verb == 'g' && prec < 0) AppendFloat(out, d); else out.append(buf);
        } else {
          a.append(out, a.value, false);
        }
        break;
      case 'q': {
        std::string s;
        a.append(s, a.value, false);
        AppendQuoted(out, s);
        break;
      }
      case 's':
      case 'v':
      case 't':
      case 'c':
      default:
        a.append(out, a.value, verb == 'v' && plus);
        // The precision of %s counts bytes: "%.3s" of "hello" leaves "hel".
        if (prec >= 0 && verb == 's' && out.size() - start > static_cast<size_t>(prec))
          out.resize(start + prec);
        break;
    }
    Pad(out, start, width, minus, zero && !minus);
  }
  if (next < n) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < n; ++k) {
      if (k != next) out.append(", ");
      args[k].append(out, args[k].value, false);
    }
    out.push_back(')');
  }
}

}  // namespace detail
}  // namespace dorrik::text
