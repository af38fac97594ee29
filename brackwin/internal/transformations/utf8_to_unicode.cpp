// utf8toUnicode: every character above 0x7F as %uXXXX (lower-case hex, at
// least four digits); invalid bytes as %ufffd.
#include "brackwin/internal/strings/utf8.h"
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"

namespace brackwin::transformations {

Result UTF8ToUnicode(std::string_view input, std::string& buffer) {
  size_t first = 0;
  while (first < input.size() && static_cast<unsigned char>(input[first]) < 0x80) ++first;
  if (first == input.size()) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  // A two-byte character becomes six bytes, exactly three times its size. This is a reservation
  // and not a limit, as the appends below can still grow the string.
  buffer.reserve(input.size() * 3);
  for (size_t i = first; i < input.size();) {
    unsigned char c = input[i];
    if (c < 0x80) {
      buffer.push_back(char(c));
      ++i;
      continue;
    }
    strings::Rune r = strings::DecodeRune(input, i);
    // The loop relies on a width of at least one to move forward.
    i += r.width;
    buffer.append("%u");
    // Values above 0xFFFF get a fifth or sixth digit instead of a surrogate pair: 0xE9 gives
    // "%u00e9", 0x1F600 gives "%u1f600".
    int digits = r.value > 0xFFFFF ? 6 : r.value > 0xFFFF ? 5 : 4;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) buffer.push_back(hex::kLowerDigits[(r.value >> shift) & 0xF]);
  }
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
