// The text readings shared by the environment settings and the policy
// readers: decimal numbers as the settings document them, trimming and
// case folding. (Header names: http::CanonicalHeaderName.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorrik::settings {

// Whether a decimal may start with "+". The settings and the texts read
// the way the settings are take it; some header and log fields never have.
enum class PlusSign { Taken, Refused };

// A signed base-10 integer with an optional sign and nothing else (no
// blanks). On failure `err`, when given, receives the reason, for example
// `parsing "abc": invalid syntax` or `parsing "9...9": value out of range`.
std::optional<int64_t> ParseDecimal(std::string_view text, std::string* err = nullptr,
                                    PlusSign plus = PlusSign::Taken);

// An unsigned 64-bit base-10 integer: digits only, no sign.
std::optional<uint64_t> ParseUnsigned(std::string_view text, std::string* err = nullptr);

// A count: a decimal of at least 1. Anything else leaves `out` as it was
// and gives the reason in `err`.
bool ReadCount(std::string_view text, int64_t& out, std::string& err);

// Blanks, tabs and line breaks removed from both ends.
std::string_view TrimSpace(std::string_view text);

// ASCII case folding, the one the daemon uses for names, media types and
// keys: only A-Z change, every other byte (UTF-8 included) stays as it is.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLower(std::string_view text);
void LowerInPlace(std::string& text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Whether `text`, folded, starts with or holds `lower`, which is already
// lower case: no folded copy of `text` is made.
bool StartsWithIgnoreCase(std::string_view text, std::string_view lower);
bool ContainsIgnoreCase(std::string_view text, std::string_view lower);

// Splits on every occurrence of `sep`; an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep);

}  // namespace dorrik::settings
