// urlDecode, urlDecodeUni and urlEncode.
#include <cstring>

#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/hex.h"

namespace brackwin::transformations {

namespace {

size_t FirstPercentOrPlus(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] == '%' || s[i] == '+') return i;
  return std::string_view::npos;
}

template <bool kUnicode>
Result Decode(std::string_view input, std::string& buffer) {
  size_t first = FirstPercentOrPlus(input);
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  const size_t n = input.size();
  for (size_t i = first; i < n;) {
    char c = input[i];
    if (c == '+') {
      buffer.push_back(' ');
      ++i;
    } else if (c != '%') {
      buffer.push_back(c);
      ++i;
    } else if (kUnicode && i + 1 < n && (input[i + 1] | 0x20) == 'u') {
      if (i + 5 < n && hex::Is(input[i + 2]) && hex::Is(input[i + 3]) && hex::Is(input[i + 4]) &&
          hex::Is(input[i + 5])) {
        buffer.push_back(hex::FullWidth(input.data() + i + 2));
        i += 6;
      } else {
        buffer.append(input.substr(i, 2));
        i += 2;
      }
    } else if (i + 2 < n && hex::Is(input[i + 1]) && hex::Is(input[i + 2])) {
      buffer.push_back(char(hex::Value(input[i + 1]) << 4 | hex::Value(input[i + 2])));
      i += 3;
    } else {
      buffer.push_back('%');
      ++i;
    }
  }
  return {buffer, true, {}};
}

inline bool KeptByEncode(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*';
}

}  // namespace

Result URLDecode(std::string_view input, std::string& buffer) { return Decode<false>(input, buffer); }
Result URLDecodeUni(std::string_view input, std::string& buffer) { return Decode<true>(input, buffer); }

Result URLEncode(std::string_view input, std::string& buffer) {
  size_t first = 0;
  while (first < input.size() && KeptByEncode(input[first])) ++first;
  if (first == input.size()) return {input, false, {}};
  buffer.resize(input.size() * 3);
  char* out = buffer.data();
  std::memcpy(out, input.data(), first);
  out += first;
  for (size_t i = first; i < input.size(); ++i) {
    unsigned char c = input[i];
    if (KeptByEncode(c)) {
      *out++ = char(c);
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = hex::kLowerDigits[c >> 4];
      *out++ = hex::kLowerDigits[c & 0xF];
    }
  }
  buffer.resize(size_t(out - buffer.data()));
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
