/*
 * Finds where the authority of a URL starts and ends, then replaces what stands before its last
 * "@".
 */
#include "core/log/url_redact.h"

namespace dorrik {

std::string RedactUrlUserinfo(std::string_view url) {
  size_t start = 0;
  size_t scheme_end = url.find("://");
  size_t first_delim = url.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && scheme_end < first_delim) {
    start = scheme_end + 3;
  } else if (url.substr(0, 2) == "//") {
    start = 2;
  } else if (first_delim == 0) {
    return std::string(url);  // a path alone has no authority
  }
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size());
  // The tail starts at the "@" itself, which therefore stays.
  out.append(url.substr(0, start)).append("xxxxx").append(url.substr(start + at));
  return out;
}

}  // namespace dorrik
