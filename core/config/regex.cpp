/*
 * Compiles RE2 patterns with RE2's own error logging off; the policy variant builds on the quiet
 * one and turns a failure into one error line.
 */
#include "core/config/regex.h"

#include "core/log/log.h"

namespace dorrik {

re2::RE2::Options QuietRegexOptions() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

std::unique_ptr<re2::RE2> CompileQuietRegex(std::string_view pattern, std::string* err) {
  // The explicit length means the view needs no terminating zero.
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), QuietRegexOptions());
  if (re->ok()) return re;
  if (err) *err = re->error();
  return nullptr;
}

std::shared_ptr<const re2::RE2> CompilePolicyRegex(std::string_view what, std::string_view pattern) {
  std::string err;
  std::shared_ptr<const re2::RE2> re = CompileQuietRegex(pattern, &err);
  if (!re) LError(nullptr, "Invalid regular expression for ", what, ": ", pattern, " err: ", err);
  return re;
}

}  // namespace dorrik
