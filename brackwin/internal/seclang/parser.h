// The rule-file reader: one per engine instance being built. It turns rule
// texts into logical lines (continuations, back-quoted blocks, comments),
// follows Include, and hands every other line to the directive table.
//
// The line counter runs on across every text and file the reader is given,
// so recorded rule lines count from the first line of the first text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brackwin/internal/operators/operator.h"
#include "brackwin/internal/seclang/directives.h"
#include "brackwin/waf.h"

namespace brackwin::seclang {

// At most this many Include directives per reader, over all files.
inline constexpr int kMaxIncludeFiles = 100;
// Longest physical line, its line break included.
inline constexpr size_t kMaxLineBytes = 65536;

class Parser final : public DirectiveParser {
 public:
  // `root` is where files are read and globbed; null for the operating
  // system's files.
  Parser(brackwinwaf::WAF& waf, std::shared_ptr<const ReadFS> root);

  std::string FromString(std::string_view text) override;
  std::string FromFile(const std::string& path) override;

  const DirectiveOptions& Options() const { return options_; }

 private:
  std::string EvaluateLine(std::string_view line);
  // `resolved`: a glob match, already a path of its own.
  std::string ReadOneFile(const std::string& path, bool resolved);
  // Writes `message` as an error entry and gives it back.
  std::string Log(std::string message);
  // `message` with the file and the line it belongs to.
  std::string At(int line, std::string_view message) const;

  brackwinwaf::WAF& waf_;
  DirectiveOptions options_;
  std::shared_ptr<const ReadFS> root_;
  std::unique_ptr<operators::FileReader> dataReader_;  // root_ for the operators' data files
  int currentLine_ = 0;
  std::string currentFile_;
  std::string currentDir_;
  int includeCount_ = 0;
};

// The reader NewWAF uses when no other is installed.
std::unique_ptr<DirectiveParser> NewParser(brackwinwaf::WAF& waf, std::shared_ptr<const ReadFS> root);

}  // namespace brackwin::seclang
