// removeComments, removeCommentsChar and replaceComments.
#include "brackwin/internal/transformations/functions.h"

namespace brackwin::transformations {

namespace {

// Near the end substr returns fewer bytes than the marker has, so a cut-off marker does not match.
// The index must not exceed s.size(), or substr throws.
inline bool At(std::string_view s, size_t i, std::string_view marker) { return s.substr(i, marker.size()) == marker; }

// The first position where removeComments has something to do: "/*",
// "<!--", "--" or "#".
size_t FirstCommentMarker(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '#': return i;
      case '/': if (At(s, i, "/*")) return i; break;
      case '-': if (At(s, i, "--")) return i; break;
      case '<': if (At(s, i, "<!--")) return i; break;
      default: break;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result RemoveComments(std::string_view input, std::string& buffer) {
  size_t first = FirstCommentMarker(input);
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  const size_t n = input.size();
  bool in_comment = false;
  size_t i = first;
  while (i < n) {
    if (!in_comment) {
      if (At(input, i, "/*")) {
        in_comment = true;
        i += 2;
      } else if (At(input, i, "<!--")) {
        in_comment = true;
        i += 4;
      } else if (At(input, i, "--") || input[i] == '#') {
        // The rest of the value is a line comment.
        return {buffer, true, {}};
      } else {
        buffer.push_back(input[i++]);
      }
      continue;
    }
    size_t closer = At(input, i, "*/") ? 2 : At(input, i, "-->") ? 3 : 0;
    if (closer == 0) {
      ++i;
      continue;
    }
    in_comment = false;
    i += closer;
    // The byte right after a closer is taken as it is, unexamined.
    if (i < n) buffer.push_back(input[i++]);
  }
  if (in_comment) buffer.push_back(' ');
  // Reaching here a comment was opened, so the output differs.
  return {buffer, true, {}};
}

Result RemoveCommentsChar(std::string_view input, std::string& buffer) {
  size_t first = std::string_view::npos;
  for (size_t i = 0; i < input.size(); ++i) {
    char c = input[i];
    if (c == '#' || (c == '/' && At(input, i, "/*")) || (c == '*' && At(input, i, "*/")) ||
        (c == '<' && At(input, i, "<!--")) || (c == '-' && At(input, i, "--"))) {
      first = i;
      break;
    }
  }
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  for (size_t i = first; i < input.size();) {
    if (At(input, i, "/*") || At(input, i, "*/")) {
      i += 2;
    } else if (At(input, i, "<!--")) {
      i += 4;
    } else if (At(input, i, "-->")) {
      // Has to be tested before "--", or the '>' of "-->" would stay in the output.
      i += 3;
    } else if (At(input, i, "--")) {
      i += 2;
    } else if (input[i] == '#') {
      i += 1;
    } else {
      buffer.push_back(input[i++]);
    }
  }
  return {buffer, true, {}};
}

Result ReplaceComments(std::string_view input, std::string& buffer) {
  size_t first = input.find("/*");
  if (first == std::string_view::npos) return {input, false, {}};
  buffer.assign(input.substr(0, first));
  for (size_t i = first; i < input.size();) {
    if (!At(input, i, "/*")) {
      buffer.push_back(input[i++]);
      continue;
    }
    size_t close = input.find("*/", i + 2);
    buffer.push_back(' ');
    if (close == std::string_view::npos) break;  // open to the end
    i = close + 2;
  }
  return {buffer, true, {}};
}

}  // namespace brackwin::transformations
