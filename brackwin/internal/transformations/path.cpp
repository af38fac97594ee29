// normalisePath (normalizePath) and normalisePathWin (normalizePathWin):
// lexical cleaning of "."/".." elements and repeated slashes, keeping a
// trailing slash.
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

// True when cleaning would leave `p` as it is: no empty, "." or ".."
// element, no trailing slash (a trailing slash is always reported), not
// ".".
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  bool rooted = start == 1;
  bool leading_dotdots = !rooted;  // ".." elements only at the start of a relative path
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.empty() || elem == ".") return false;
    if (elem == "..") {
      if (!leading_dotdots) return false;
    } else {
      leading_dotdots = false;
    }
    start = end + 1;
  }
  return true;
}

// Lexical cleaning into `out`: "." for an empty result.
void Clean(std::string_view p, std::string& out) {
  out.clear();
  out.reserve(p.size());
  const bool rooted = !p.empty() && p[0] == '/';
  if (rooted) out.push_back('/');
  const size_t root_len = out.size();
  size_t dotdot = root_len;  // out[:dotdot] holds ".." elements that cannot be backed out of
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Back out of the last element.
        size_t cut = out.size();
        while (cut > dotdot && out[cut - 1] != '/') --cut;
        out.resize(cut > dotdot ? cut - 1 : dotdot);
        if (out.size() < root_len) out.resize(root_len);
      } else if (!rooted) {
        if (out.size() > root_len) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    if (out.size() > root_len) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) out.push_back('.');
}

}  // namespace

Result NormalisePath(std::string_view input, std::string& buffer) {
  if (input.empty()) return {input, false, {}};
  if (IsClean(input)) return {input, false, {}};
  Clean(input, buffer);
  if (buffer == ".") {
    buffer.clear();
    return {buffer, true, {}};
  }
  if (input.back() == '/') {
    if (buffer != "/") buffer.push_back('/');
    return {buffer, true, {}};
  }
  return {buffer, buffer != input, {}};
}

Result NormalisePathWin(std::string_view input, std::string& buffer) {
  if (input.empty()) return {input, false, {}};
  if (input.find('\\') == std::string_view::npos) return NormalisePath(input, buffer);
  std::string slashed(input);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  Result r = NormalisePath(slashed, buffer);
  if (r.value.data() == slashed.data()) {
    // Already clean: the result is the slashed copy itself.
    buffer = std::move(slashed);
    r.value = buffer;
  }
  // Turning backslashes into slashes is itself a change.
  r.changed = true;
  return r;
}

}  // namespace brackwin::transformations
