/*
 * Rejects list-wide paths up front, asks JsonGet for the byte range of the value, then joins the
 * text before it, the escaped string and the text after it.
 */
#include "core/json/path_edit.h"

#include "core/json/path_query.h"
#include "core/json/writer.h"

namespace dorrik {

JsonEditResult JsonSetString(std::string_view json, std::string_view path, std::string_view value) {
  JsonEditResult out;
  if (path.empty()) {
    out.error = "empty path";
    return out;
  }
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    if (path.substr(start, dot == std::string_view::npos ? dot : dot - start) == "#") {
      out.error = "path component # cannot be set";
      return out;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const JsonResult at = JsonGet(json, path);
  // The splice needs a real offset into `json`; an answer that owns its bytes has npos instead.
  if (!at.Exists() || at.index() == std::string_view::npos) {
    out.error = "path not found";
    return out;
  }
  const size_t begin = at.index();
  const size_t end = begin + at.raw().size();
  // The 2 is for the quotes; escapes can still grow the text past this.
  out.text.reserve(json.size() - at.raw().size() + value.size() + 2);
  out.text.append(json.substr(0, begin));
  AppendJsonString(out.text, value);
  out.text.append(json.substr(end));
  return out;
}

}  // namespace dorrik
