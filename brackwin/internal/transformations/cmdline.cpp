// cmdLine: undoes the tricks used to hide shell commands: quoting and
// escaping characters are dropped, runs of separators become one blank, a
// blank before '/' or '(' goes, and letters are lowered.
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

inline bool IsTrigger(unsigned char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case '(':
    case ',': case '/': case ';': case '\\': case '^':
      return true;
    default:
      return c >= 'A' && c <= 'Z';
  }
}

}  // namespace

Result CmdLine(std::string_view input, std::string& buffer) {
  size_t first = 0;
  while (first < input.size() && !IsTrigger(input[first])) ++first;
  if (first == input.size()) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  bool blank = false;  // the last byte written is a run's blank
  for (size_t i = first; i < input.size(); ++i) {
    unsigned char c = input[i];
    switch (c) {
      case '"': case '\'': case '\\': case '^':
        break;
      case ' ': case '\t': case '\n': case '\r': case ',': case ';':
        if (!blank) {
          buffer.push_back(' ');
          blank = true;
        }
        break;
      case '/': case '(':
        if (blank) buffer.pop_back();
        buffer.push_back(char(c));
        blank = false;
        break;
      default:
        buffer.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : char(c));
        blank = false;
    }
  }
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
