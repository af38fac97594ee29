// cmdLine: undoes the tricks used to hide shell commands: quoting and
// escaping characters are dropped, runs of separators become one blank, a
// blank before '/' or '(' goes, and letters are lowered.
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/scan.h"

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

// A superset of the triggers, cheap to test eight at a time: everything
// below '0' (blanks, quotes, '(', ',', '/'), ';', and 'A' to '^' (capitals,
// backslash, caret).
inline uint64_t TriggerCandidates(uint64_t w) {
  return scan::Below(w, '0') | scan::Eq(w, ';') | scan::InRange(w, 'A', '^');
}

}  // namespace

Result CmdLine(std::string_view input, std::string& buffer) {
  const size_t n = input.size();
  size_t first = scan::Find(input, 0, TriggerCandidates, IsTrigger);
  if (first == n) return {input, false, {}};
  // The output is never longer than the input.
  buffer.resize(n);
  char* out = buffer.data();
  std::memcpy(out, input.data(), first);
  char* o = out + first;
  bool blank = false;  // the last byte written is a run's blank
  for (size_t i = first; i < n; ++i) {
    unsigned char c = input[i];
    switch (c) {
      case '"': case '\'': case '\\': case '^':
        break;
      case ' ': case '\t': case '\n': case '\r': case ',': case ';':
        if (!blank) {
          *o++ = ' ';
          blank = true;
        }
        break;
      case '/': case '(':
        if (blank) --o;
        *o++ = char(c);
        blank = false;
        break;
      default:
        *o++ = (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
        blank = false;
    }
  }
  buffer.resize(size_t(o - out));
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
