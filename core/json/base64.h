// Decoding of standard base64 text, as JSON carries byte strings and
// peers carry bodies in headers, and the URL-safe unpadded form of
// JSON Web Tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorrik {

// Standard base64 with padding (line breaks skipped), writing at most
// `limit` bytes: a longer value is cut there, and nothing past the input is
// ever read. Answers false with Go's error text ("illegal base64 data at
// input byte N") on a byte outside the alphabet or a bad padding.
bool DecodeBase64Bounded(std::string_view in, size_t limit, std::string& out, std::string* error);

// Unpadded base64 of the URL-safe alphabet ("-" and "_"), as JSON Web
// Tokens carry their segments: line breaks skipped, "=" refused. Answers
// false with Go's error text on a byte outside the alphabet or a lone
// final character.
bool DecodeBase64RawURL(std::string_view in, std::string& out, std::string* error);

// Appends the unpadded URL-safe base64 of `bytes`.
void AppendBase64RawURL(std::string& out, std::string_view bytes);

}  // namespace dorrik
