// normalisePath (normalizePath) and normalisePathWin (normalizePathWin):
// lexical cleaning of "."/".." elements and repeated slashes, keeping a
// trailing slash.
#include "brackwin/internal/transformations/functions.h"
#include "brackwin/internal/transformations/scan.h"

namespace brackwin::transformations {

namespace {

// True when cleaning would leave `p` as it is: no empty, "." or ".."
// element (".." only at the start of a relative path), no trailing slash (a
// trailing slash is always reported), not ".".
bool IsClean(std::string_view p) {
  if (p.empty() || p.back() == '/') return false;
  // One pass for "//" and for any dot.
  bool dots = false;
  {
    const size_t n = p.size();
    size_t i = 0;
    bool prev_slash = false;
    for (; i + 8 <= n; i += 8) {
      uint64_t w = scan::Load(p.data() + i);
      uint64_t s = scan::Eq(w, '/');
      if ((s & (s >> 8)) || (prev_slash && (s & 0x80))) return false;
      prev_slash = (s >> 63) != 0;
      dots |= scan::Eq(w, '.') != 0;
    }
    for (; i < n; ++i) {
      bool slash = p[i] == '/';
      if (slash && prev_slash) return false;
      prev_slash = slash;
      dots |= p[i] == '.';
    }
  }
  if (!dots) return true;
  // Only elements that begin with a dot can be "." or "..".
  for (size_t dot = p.find('.'); dot != std::string_view::npos; dot = p.find('.', dot + 1)) {
    if (dot != 0 && p[dot - 1] != '/') continue;
    size_t end = p.find('/', dot);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(dot, end - dot);
    if (elem == ".") return false;
    if (elem == "..") {
      // Allowed only as part of a leading run "../../" of a relative path.
      if (p[0] == '/') return false;
      for (size_t k = 0; k < dot; k += 3)
        if (p.substr(k, 3) != "../") return false;
    }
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
