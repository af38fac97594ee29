#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// Simple Unicode lower-case mapping for the scripts paths use in practice
// (Latin, Greek, Cyrillic, Armenian, full-width ASCII); independent of the
// process locale.
char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return 'i';
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c % 2 == 0) ? c + 1 : c;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the lower-case form of the UTF-8 sequence of two or more bytes
// starting at s[i] at `o`, moving it past what was written; returns the
// length read. Invalid bytes are copied as they are. A lower-case form is
// never longer than its letter in the ranges SimpleLower maps.
size_t WriteLowerSequence(char*& o, std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    *o++ = static_cast<char>(c);
    return 1;
  }
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      *o++ = static_cast<char>(c);
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  char32_t lo = SimpleLower(cp);
  if (lo == cp) {
    for (size_t k = 0; k < len; ++k) *o++ = s[i + k];
    return len;
  }
  if (lo < 0x80) {
    *o++ = static_cast<char>(lo);
  } else if (lo < 0x800) {
    *o++ = static_cast<char>(0xC0 | (lo >> 6));
    *o++ = static_cast<char>(0x80 | (lo & 0x3F));
  } else if (lo < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (lo >> 12));
    *o++ = static_cast<char>(0x80 | ((lo >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (lo & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (lo >> 18));
    *o++ = static_cast<char>(0x80 | ((lo >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((lo >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (lo & 0x3F));
  }
  return len;
}

}  // namespace

// The path is written over a string of its own length, which it never
// outgrows: runs of '/' become one, a lower-case form is no longer than
// its letter.
std::string NormalizeUri(std::string_view path) {
  std::string out(path.size(), '\0');
  char* const begin = out.data();
  char* o = begin;
  for (size_t i = 0; i < path.size();) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '/') {
      *o++ = '/';
      while (i < path.size() && path[i] == '/') ++i;
    } else if (c < 0x80) {
      *o++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
    } else {
      i += WriteLowerSequence(o, path, i);
    }
  }
  if (o != begin && o[-1] == '/') --o;
  out.resize(static_cast<size_t>(o - begin));
  return out;
}

std::tuple<std::string, std::string, std::string> NormalizeAndParseURL(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), std::string(target), std::string()};
  return {std::string(target), std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

template <class S>
  requires std::same_as<S, std::string>
std::tuple<std::string, std::string, std::string> NormalizeAndParseURL(S&& target) {
  std::string_view t(target);
  auto q = t.find('?');
  std::string path(t.substr(0, q));
  std::string query(q == std::string_view::npos ? std::string_view() : t.substr(q + 1));
  return {std::move(target), std::move(path), std::move(query)};
}
template std::tuple<std::string, std::string, std::string> NormalizeAndParseURL<std::string>(std::string&&);

std::string QueryUnescape(std::string_view s) {
  // Most names and values hold nothing to decode and are copied whole.
  size_t i = 0;
  while (i < s.size() && s[i] != '+' && s[i] != '%') ++i;
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace dorrik
