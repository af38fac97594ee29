// Decoding of standard base64 text, as JSON carries byte strings and
// peers carry bodies in headers.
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

}  // namespace dorrik
