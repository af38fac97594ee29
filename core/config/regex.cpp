#include "core/config/regex.h"

#include "core/log/log.h"

namespace dorrik {

std::shared_ptr<const re2::RE2> CompilePolicyRegex(std::string_view what, std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    LError(nullptr, "Invalid regular expression for ", what, ": ", pattern, " err: ", re->error());
    return nullptr;
  }
  return re;
}

}  // namespace dorrik
