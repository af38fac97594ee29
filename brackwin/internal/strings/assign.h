// Copying a text over a string that keeps its storage from use to use (the
// records of matches, the MATCHED_* variables): most texts fit what the
// string already holds.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace brackwin::strings {

// s.assign(v). An empty text empties the string; a text no longer than
// the string is moved to its start and the string cut to it; one that fits
// the string's storage and does not lie in it is appended to the emptied
// string. Plain copies, without the general replace that assign goes
// through.
[[gnu::always_inline]] inline void AssignView(std::string& s, std::string_view v) {
  const size_t n = v.size();
  if (n == 0) {
    s.clear();
    return;
  }
  const char* p = v.data();
  if (n <= s.size()) {
    std::memmove(s.data(), p, n);
    s.resize(n);
    return;
  }
  const char* own = s.data();
  std::less<const char*> before;
  if (n <= s.capacity() && (before(p + n, own) || before(own + s.capacity(), p))) {
    s.clear();
    s.append(p, n);
  } else {
    s.assign(p, n);
  }
}

}  // namespace brackwin::strings
