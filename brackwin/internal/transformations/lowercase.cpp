// lowercase: ASCII letters lowered byte by byte; text with any byte above
// 0x7F is lowered character by character (Unicode simple mapping), with
// bytes that are not valid UTF-8 written as U+FFFD. Always reported as a
// change.
#include "brackwin/internal/strings/unicode.h"
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

Result Lowercase(std::string_view input, std::string& buffer) {
  size_t first = 0;
  bool ascii = true;
  for (; first < input.size(); ++first) {
    unsigned char c = input[first];
    if (c >= 'A' && c <= 'Z') break;
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (first == input.size()) return {input, true, {}};
  if (ascii) {
    // Only ASCII capitals may follow; any byte above 0x7F switches to the
    // character-wise path.
    buffer.assign(input);
    for (size_t i = first; i < buffer.size(); ++i) {
      unsigned char c = buffer[i];
      if (c >= 0x80) {
        ascii = false;
        break;
      }
      if (c >= 'A' && c <= 'Z') buffer[i] = char(c + 32);
    }
    if (ascii) return {buffer, true, {}};
  }
  strings::ToLowerInto(input, buffer);
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
