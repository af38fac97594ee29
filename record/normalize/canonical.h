// Canonical header names and the small path helpers every adapter uses.
#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <tuple>

namespace dorrik {

// The bytes that may stand in an HTTP token (a header name, a cookie
// name): letters, digits and !#$%&'*+-.^_`|~. A table, since every byte of
// every header name is looked up in it.
inline constexpr std::array<bool, 256> kHttpTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
inline bool IsHttpTokenByte(unsigned char c) { return kHttpTokenBytes[c]; }

// The canonical form of a header name: the first letter and every letter
// after a '-' upper case, the others lower case ("content-type" becomes
// "Content-Type"). A name holding a space or a byte that is not allowed in
// a header name is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// Runs of '/' become one, the path is lower-cased, and one trailing '/' is
// dropped: "//Shop//Items/Big/" gives "/shop/items/big"; "/" gives "".
std::string NormalizeUri(std::string_view path);

// Splits a request target at its first '?': (target, path, query).
std::tuple<std::string, std::string, std::string> NormalizeAndParseURL(std::string_view target);
// The same, the target moving into the first text instead of being copied
// (only a std::string rvalue picks this one).
template <class S>
  requires std::same_as<S, std::string>
std::tuple<std::string, std::string, std::string> NormalizeAndParseURL(S&& target);

// Percent-decoding with '+' as a blank (form and query rules). A '%' that
// is not followed by two hex digits stays as written.
std::string QueryUnescape(std::string_view s);

}  // namespace dorrik
