#include "brackwin/internal/seclang/parser.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/operators/data_file.h"
#include "brackwin/internal/seclang/text.h"
#include "brackwin/internal/strings/quote.h"
#include "brackwin/internal/strings/unicode.h"

namespace brackwin::seclang {
namespace {

// Data files of the operators come from the same file system as the rules.
// Its errors do not tell a missing file from others, so the search through
// the directories goes on after any of them.
class RootReader final : public operators::FileReader {
 public:
  explicit RootReader(std::shared_ptr<const ReadFS> fs) : fs_(std::move(fs)) {}
  Result ReadFile(const std::string& path) const override {
    Result r;
    r.error = fs_->ReadFile(path, r.data);
    r.not_found = !r.error.empty();
    return r;
  }

 private:
  std::shared_ptr<const ReadFS> fs_;
};

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WorkingDir(std::string* out, std::string* error) {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      *error = std::string("failed to get the working directory: ") + std::strerror(errno);
      return false;
    }
    buf.resize(buf.size() * 2);
  }
  out->assign(buf.data());
  return true;
}

}  // namespace

Parser::Parser(brackwinwaf::WAF& waf, std::shared_ptr<const ReadFS> root)
    : waf_(waf), root_(root ? std::move(root) : OSFS()) {
  options_.WAF = &waf_;
  // The operating system's files keep the operators' own reader, which
  // tells a missing file from an unreadable one.
  if (root_ != OSFS()) dataReader_ = std::make_unique<RootReader>(root_);
}

std::string Parser::At(int line, std::string_view message) const {
  std::string out = currentFile_.empty() ? "line " + std::to_string(line) : currentFile_ + ":" + std::to_string(line);
  out.append(": ").append(message);
  return out;
}

std::string Parser::Log(std::string message) {
  waf_.Logger.Error().Int("line", currentLine_).Msg(message);
  return message;
}

std::string Parser::OpenChainError(std::string_view what, bool at_end) const {
  const brackwinwaf::Rule* top = waf_.Rules.OpenChain();
  if (top == nullptr) return {};
  const brackwinwaf::Rule* last = top;
  while (last->Chain) last = last->Chain.get();
  const std::string rule = top->ID_ != 0 ? "rule " + std::to_string(top->ID_) : "the rule";
  return At(at_end ? last->Line_ : currentLine_, "the chain of " + rule + " (line " + std::to_string(top->Line_) +
                                                     ") is not finished: " + std::string(what) +
                                                     " before its next rule");
}

std::string Parser::FromString(std::string_view text) {
  // A text given directly counts its own lines, as a file does.
  currentLine_ = 0;
  return ReadLines(text);
}

std::string Parser::ReadLines(std::string_view text) {
  std::string buffer;
  bool inBlock = false;
  int blockAt = 0;      // the line that opened the back-quoted block
  int continuedAt = 0;  // the line of the last continuation still in the buffer
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view raw = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    const size_t physical = raw.size() + (nl == std::string_view::npos ? 0 : 1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++currentLine_;
    // Stop at an over-long line instead of reading on past a rule cut in two.
    if (physical > kMaxLineBytes)
      return Log(At(currentLine_, "line longer than " + std::to_string(kMaxLineBytes) + " bytes"));
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;

    if (!inBlock && line.back() == '`') {
      inBlock = true;
      blockAt = currentLine_;
      buffer.append(line).push_back('\n');
      continue;
    }
    if (inBlock) {
      if (line.front() != '`') {
        buffer.append(line).push_back('\n');
        continue;
      }
      inBlock = false;
    }
    if (line.back() == '\\') {
      buffer.append(line.substr(0, line.size() - 1));
      continuedAt = currentLine_;
      continue;
    }
    buffer.append(line);
    std::string err = EvaluateLine(buffer);
    buffer.clear();
    if (!err.empty()) return err;
  }
  if (inBlock) return At(blockAt, "backticks left open");
  // A directive cut off by the end of its text would silently be lost.
  if (!buffer.empty()) return Log(At(continuedAt, "the last line ends with a continuation backslash"));
  // Nor may a chain's head act without the conditions it asks for; the
  // links of a failed head end with its file.
  options_.Parser.DroppingChain = false;
  std::string err = OpenChainError(currentFile_.empty() ? "the text ends" : "the file ends", true);
  return err.empty() ? err : Log(std::move(err));
}

std::string Parser::EvaluateLine(std::string_view line) {
  const size_t blank = line.find(' ');
  const std::string_view name = line.substr(0, blank);
  std::string_view opts = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
  waf_.Logger.Debug().Str("line", line).Msg("Parsing directive");

  const std::string lname = strings::ToLower(name);
  if (opts.size() >= 3 && opts.front() == '"' && opts.back() == '"') opts = TrimChar(opts, '"');

  // Only a rule continues an open chain, and any other directive ends the
  // links of a chain whose head failed to load (with compilation errors
  // ignored): a rule after it stands on its own.
  if (lname != "secrule" && lname != "secaction") {
    if (std::string err = OpenChainError(strings::Quote(lname) + " comes", false); !err.empty())
      return Log(std::move(err));
    options_.Parser.DroppingChain = false;
  }

  if (lname == "include") {
    if (includeCount_ >= kMaxIncludeFiles)
      return Log(At(currentLine_, "cannot include more than " + std::to_string(kMaxIncludeFiles) + " files"));
    ++includeCount_;
    LoadError err = LoadFiles(std::string(opts));
    return err.located || err.text.empty() ? std::move(err.text) : At(currentLine_, err.text);
  }

  const DirectiveHandler handler = FindDirective(lname);
  if (handler == nullptr) return Log(At(currentLine_, "unknown directive " + strings::Quote(lname)));

  options_.Raw.assign(line);
  options_.Opts.assign(opts);
  options_.Parser.LastLine = currentLine_;
  options_.Parser.ConfigFile = currentFile_;
  options_.Parser.ConfigDir = currentDir_;
  options_.Parser.Root = dataReader_.get();
  std::string err;
  if (!WorkingDir(&options_.Parser.WorkingDir, &err)) return At(currentLine_, err);

  err = handler(options_);
  if (!err.empty()) return At(currentLine_, "failed to compile the directive " + strings::Quote(lname) + ": " + err);
  return {};
}

Parser::LoadError Parser::ReadOneFile(const std::string& path, bool resolved) {
  std::string p(TrimSpace(path));
  if (!resolved && (p.empty() || p.front() != '/')) p = operators::JoinClean(currentDir_, p);
  currentFile_ = p;
  currentDir_ = DirOf(p);
  currentLine_ = 0;
  std::string data;
  if (std::string err = root_->ReadFile(p, data); !err.empty()) return {"failed to readfile: " + err, false};
  return {ReadLines(data), true};
}

std::string Parser::FromFile(const std::string& path) { return LoadFiles(path).text; }

Parser::LoadError Parser::LoadFiles(const std::string& path) {
  // The file, directory and line of an including file come back after its
  // Include, so its later rules still record where they were written.
  const std::string savedDir = currentDir_;
  const std::string savedFile = currentFile_;
  const int savedLine = currentLine_;
  std::vector<std::string> files;
  LoadError err;
  const bool pattern = path.find('*') != std::string::npos;
  if (pattern) {
    // A relative pattern in a rule file means that file's neighbours, as a
    // relative path does; matching it against the working directory would
    // quietly load nothing (or other files) whenever the two differ.
    const std::string_view p = TrimSpace(path);
    const std::string where =
        !p.empty() && p.front() != '/' && !currentDir_.empty() ? operators::JoinClean(currentDir_, p) : std::string(p);
    if (std::string g = root_->Glob(where, files); !g.empty()) err.text = "failed to glob: " + g;
  } else {
    files.push_back(path);
  }
  for (const auto& f : files) {
    if (!err.text.empty()) break;
    err = ReadOneFile(f, pattern);
    currentDir_ = savedDir;
  }
  currentDir_ = savedDir;
  currentFile_ = savedFile;
  currentLine_ = savedLine;
  return err;
}

std::unique_ptr<DirectiveParser> NewParser(brackwinwaf::WAF& waf, std::shared_ptr<const ReadFS> root) {
  return std::make_unique<Parser>(waf, std::move(root));
}

}  // namespace brackwin::seclang
