/*
 * Turns an immutable configuration into a running rule engine instance and supplies the file
 * access its rule files are read through. Each With call copies the configuration and changes the
 * copy; NewWAF then replays the entries in order, lays the explicit settings over what the
 * directives set, validates, and wraps the instance. Failures travel as texts, empty meaning
 * success, and NewWAF turns the first one into a null result. The one piece of changeable global
 * state is the parser factory, guarded by a mutex.
 */
#include "brackwin/waf.h"

#include "brackwin/internal/seclang/parser.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace brackwin {
namespace {

// Guards the factory below; both installing it and calling it happen under this lock.
std::mutex g_parserMu;
// A function-local static is built on first use, so a factory can be installed even from another
// file's static initialiser.
DirectiveParserFactory& ParserFactory() {
  static DirectiveParserFactory factory;
  return factory;
}

// Go-style pattern check: glob(3) takes an unclosed class or a trailing
// escape literally, which would hide a typo in a rule-file pattern.
bool WellFormedPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // Steps over the escaped character, so "\[" opens no class; a backslash at the very end has
      // nothing to escape.
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      // A "]" right after the opening or the negation is a member, not the end: "[]a]" closes at
      // index 3.
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      // An escape moves j by two and can carry it one past the end, hence >= and not ==.
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

// Reads errno, so it has to run before any other call that could overwrite it.
std::string ErrnoText(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

class OSFileSystem final : public ReadFS {
 public:
  // Reads into a local buffer and moves it to `out` only at the end, so a failed read leaves the
  // caller's string untouched.
  std::string ReadFile(const std::string& path, std::string& out) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoText("open", path);
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A directory opens read-only without complaint and fails only here, at the first read.
      if (n < 0) {
        // The text is built before close, which may change errno.
        std::string err = ErrnoText("read", path);
        ::close(fd);
        return err;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return {};
  }

  std::string Open(const std::string& path, std::unique_ptr<std::istream>& out) const override {
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in) return ErrnoText("open", path);
    out = std::move(in);
    return {};
  }

  std::string ReadDir(const std::string& path, std::vector<std::string>& names) const override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return ErrnoText("open", path);
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") found.emplace_back(n);
    }
    ::closedir(d);
    // readdir gives names in no fixed order, and the interface promises sorted ones.
    std::sort(found.begin(), found.end());
    names = std::move(found);
    return {};
  }

  std::string Glob(const std::string& pattern, std::vector<std::string>& matches) const override {
    if (!WellFormedPattern(pattern)) return "syntax error in pattern";
    // Zeroed so that globfree has valid fields to work on even when glob fails.
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> found;
    if (rc == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    // No match counts as success with an empty list; other failures return before `matches` is
    // touched.
    if (rc != 0 && rc != GLOB_NOMATCH) return rc == GLOB_NOSPACE ? "glob: out of memory" : "glob: read error";
    matches = std::move(found);  // glob(3) sorts
    return {};
  }
};

}  // namespace

// Fallback for file systems that supply only ReadFile: the whole file is held in memory behind the
// stream.
std::string ReadFS::Open(const std::string& path, std::unique_ptr<std::istream>& out) const {
  std::string data;
  if (std::string err = ReadFile(path, data); !err.empty()) return err;
  out = std::make_unique<std::istringstream>(std::move(data));
  return {};
}

std::string ReadFS::ReadDir(const std::string& path, std::vector<std::string>&) const {
  return "readdir " + path + ": not supported by this file system";
}

std::string ReadFS::Glob(const std::string& pattern, std::vector<std::string>&) const {
  return "glob " + pattern + ": not supported by this file system";
}

// One stateless instance serves the whole process, so callers may compare the pointer to recognise
// it.
std::shared_ptr<const ReadFS> OSFS() {
  static const auto fs = std::make_shared<const OSFileSystem>();
  return fs;
}

// Affects later NewWAF calls only. A null factory brings back the seclang parser.
void SetDirectiveParserFactory(DirectiveParserFactory factory) {
  std::lock_guard<std::mutex> lock(g_parserMu);
  ParserFactory() = std::move(factory);
}

AuditLogConfig AuditLogConfig::LogRelevantOnly() const {
  AuditLogConfig c = *this;
  c.relevantOnly = true;
  return c;
}
AuditLogConfig AuditLogConfig::WithParts(types::AuditLogParts p) const {
  AuditLogConfig c = *this;
  c.parts = std::move(p);
  return c;
}

WAFConfigPtr NewWAFConfig() { return std::make_shared<WAFConfig>(); }

// The pattern of all the With operations: Copy gives a changeable duplicate, one field is set, and
// the pointer is returned as const.
WAFConfigPtr WAFConfig::WithDebugLogger(debuglog::Logger logger) const {
  auto c = Copy();
  c->debugLogger = std::move(logger);
  return c;
}
WAFConfigPtr WAFConfig::WithDirectives(std::string directives) const {
  auto c = Copy();
  // An entry fills one of its three fields (rule, text, path), and NewWAF tells the kinds apart by
  // which is set.
  c->rules.push_back({nullptr, std::move(directives), {}});
  return c;
}
WAFConfigPtr WAFConfig::WithDirectivesFromFile(std::string path) const {
  auto c = Copy();
  c->rules.push_back({nullptr, {}, std::move(path)});
  return c;
}
WAFConfigPtr WAFConfig::WithErrorCallback(std::function<void(const types::MatchedRule&)> cb) const {
  auto c = Copy();
  c->errorCallback = std::move(cb);
  return c;
}
WAFConfigPtr WAFConfig::WithRequestBodyAccess() const {
  auto c = Copy();
  c->requestBodyAccess = true;
  return c;
}
// Limits are stored unchecked; NewWAF's Validate call judges them. An explicit 0 differs from an
// unset limit, which leaves the instance's own value.
WAFConfigPtr WAFConfig::WithRequestBodyInMemoryLimit(int64_t limit) const {
  auto c = Copy();
  c->requestBodyInMemoryLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithRequestBodyLimit(int64_t limit) const {
  auto c = Copy();
  c->requestBodyLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyAccess() const {
  auto c = Copy();
  c->responseBodyAccess = true;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyLimit(int64_t limit) const {
  auto c = Copy();
  c->responseBodyLimit = limit;
  return c;
}
WAFConfigPtr WAFConfig::WithResponseBodyMimeTypes(std::vector<std::string> types) const {
  auto c = Copy();
  c->responseBodyMimeTypes = std::move(types);
  return c;
}
WAFConfigPtr WAFConfig::WithRootFS(std::shared_ptr<const ReadFS> fs) const {
  auto c = Copy();
  c->fsRoot = std::move(fs);
  return c;
}
WAFConfigPtr WAFConfig::WithRules(const std::shared_ptr<const WAFConfig>& self,
                                  std::vector<RuleMaker> rules) const {
  // `self` is needed because a plain `this` cannot yield the shared pointer that owns it.
  if (rules.empty()) return self;
  auto c = Copy();
  for (auto& r : rules) c->rules.push_back({std::move(r), {}, {}});
  return c;
}

// `error` may be null and is written only on failure, so a success leaves an old text in it.
std::shared_ptr<WAF> NewWAF(const WAFConfigPtr& config, std::string* error) {
  auto fail = [error](std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::shared_ptr<WAF>();
  };
  if (!config) return fail("invalid WAF config");
  auto waf = std::make_unique<brackwinwaf::WAF>();
  if (config->debugLogger) waf->Logger = *config->debugLogger;

  std::unique_ptr<DirectiveParser> parser;
  for (const auto& e : config->rules) {
    if (e.rule) {
      // The maker runs once per instance built, as the instance takes ownership of the rule.
      if (std::string err = waf->Rules.Add(e.rule()); !err.empty())
        return fail("invalid WAF config from rule: " + err);
      continue;
    }
    if (e.str.empty() && e.file.empty()) continue;
    // Made at the first text or file entry and reused after that. The lock is held while the
    // factory runs, so a factory must not call SetDirectiveParserFactory: std::mutex is not
    // recursive and would deadlock.
    if (!parser) {
      std::lock_guard<std::mutex> lock(g_parserMu);
      auto fs = config->fsRoot ? config->fsRoot : OSFS();
      parser = ParserFactory() ? ParserFactory()(*waf, fs) : seclang::NewParser(*waf, fs);
    }
    if (!e.str.empty()) {
      std::string err = parser ? parser->FromString(e.str) : "no rule-language reader is installed";
      if (!err.empty()) return fail("invalid WAF config from string: " + err);
    } else {
      std::string err = parser ? parser->FromFile(e.file) : "no rule-language reader is installed";
      if (!err.empty()) return fail("invalid WAF config from file: " + err);
    }
  }

  // Comes after the entries so that it overrides the directives. The parts are replaced even by an
  // empty list.
  if (config->auditLog) {
    waf->AuditEngine = config->auditLog->relevantOnly ? types::AuditEngineRelevantOnly : types::AuditEngineOn;
    waf->AuditLogParts = config->auditLog->parts;
    if (config->auditLog->writer) {
      auto writer = config->auditLog->writer();
      // A maker that returns null leaves the instance's own writer in place.
      if (writer) waf->SetAuditLogWriter(std::move(writer));
    }
  }
  // Must follow the swap above, so that the configured writer is the one initialised.
  if (std::string err = waf->InitAuditLogWriter(); !err.empty())
    return fail("invalid WAF config from audit log: " + err);
  // Access flags can only switch on: false here does not undo a directive that enabled access.
  if (config->requestBodyAccess) waf->RequestBodyAccess = true;
  if (config->requestBodyLimit) waf->RequestBodyLimit = *config->requestBodyLimit;
  if (config->requestBodyInMemoryLimit) waf->SetRequestBodyInMemoryLimit(*config->requestBodyInMemoryLimit);
  if (config->responseBodyAccess) waf->ResponseBodyAccess = true;
  if (config->responseBodyLimit) waf->ResponseBodyLimit = *config->responseBodyLimit;
  if (config->responseBodyMimeTypes) waf->ResponseBodyMimeTypes = *config->responseBodyMimeTypes;
  if (config->errorCallback) waf->ErrorLogCb = config->errorCallback;
  // Runs once directives and overrides are both in, since limits are checked against each other.
  // Its text gets no prefix.
  if (std::string err = waf->Validate(); !err.empty()) return fail(err);
  waf->Rules.NumberTargets();
  return std::make_shared<WAF>(std::move(waf));
}

}  // namespace brackwin
