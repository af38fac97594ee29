// The rule-file reader: one per engine instance being built. It turns rule
// texts into logical lines (continuations, back-quoted blocks, comments),
// follows Include, and hands every other line to the directive table.
//
// Lines are counted within each file (and each text given directly), so a
// rule records the line of its own file. Every error of a line in a file
// starts with "<file>:<line>: " (a text given directly: "line <n>: "),
// once, however deep the Include that reached it.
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
  // An error, and whether it already starts with its file and line.
  struct LoadError {
    std::string text;
    bool located = false;
  };
  // The lines of one file or text; every error it gives is located.
  std::string ReadLines(std::string_view text);
  std::string EvaluateLine(std::string_view line);
  // FromFile, also for Include: the errors of the files it reads are
  // located, those of reaching them (a missing file, a bad pattern) not.
  LoadError LoadFiles(const std::string& path);
  // `resolved`: a glob match, already a path of its own.
  LoadError ReadOneFile(const std::string& path, bool resolved);
  // A chain still open where `what` happens ("\"secmarker\" comes", "the
  // file ends"): the error, at that line or (`at_end`) at the line of the
  // link that asks for more; else empty.
  std::string OpenChainError(std::string_view what, bool at_end) const;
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
