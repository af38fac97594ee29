// Canonical header names and the small path helpers every adapter uses.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>

#include "core/http/headers.h"

namespace dorrik {

// Header names in canonical form, as core/http/headers.h has it.
using http::CanonicalHeaderName;
using http::CanonicalHeaderNameTo;
using http::IsHttpTokenByte;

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
