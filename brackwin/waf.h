// The rule engine's public entry: build a configuration with the
// copy-on-write builder, hand it to NewWAF, and take transactions from the
// instance it returns.
//
//   auto cfg = brackwin::NewWAFConfig()->WithDirectivesFromFile("rules.conf")->WithRequestBodyAccess();
//   auto waf = brackwin::NewWAF(cfg, &err);
//   auto* tx = waf->NewTransaction();  ... tx->Close();
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/auditlog/auditlog.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/types/audit_log_parts.h"

namespace brackwin {

using Transaction = brackwinwaf::Transaction;

// A read-only file system the rule files are read from. Every operation
// returns an error text, empty on success.
class ReadFS {
 public:
  virtual ~ReadFS() = default;
  // The whole file.
  virtual std::string ReadFile(const std::string& path, std::string& out) const = 0;
  // A stream over the file; by default over what ReadFile gives.
  virtual std::string Open(const std::string& path, std::unique_ptr<std::istream>& out) const;
  // The names in a directory (without "." and ".."), sorted.
  virtual std::string ReadDir(const std::string& path, std::vector<std::string>& names) const;
  // The paths matching a shell pattern, sorted; none is no error, a
  // malformed pattern is "syntax error in pattern".
  virtual std::string Glob(const std::string& pattern, std::vector<std::string>& matches) const;
};

// The operating system's files, read-only.
std::shared_ptr<const ReadFS> OSFS();

// Reads rule-language directives into an instance. One parser reads every
// entry of a configuration, so what one entry sets carries into the next.
class DirectiveParser {
 public:
  virtual ~DirectiveParser() = default;
  virtual std::string FromString(std::string_view directives) = 0;
  virtual std::string FromFile(const std::string& path) = 0;
};
// Makes the parser bound to an instance and reading from `fs` (the
// configuration's file system, else OSFS()).
using DirectiveParserFactory =
    std::function<std::unique_ptr<DirectiveParser>(brackwinwaf::WAF&, std::shared_ptr<const ReadFS> fs)>;
// Installed once at start by the rule-language reader.
void SetDirectiveParserFactory(DirectiveParserFactory factory);

// The audit-log settings a configuration may carry: they override what
// the directives set. Immutable like the configuration.
class AuditLogConfig {
 public:
  // A copy that logs only the transactions a rule marked relevant.
  AuditLogConfig LogRelevantOnly() const;
  // A copy with these parts.
  AuditLogConfig WithParts(types::AuditLogParts parts) const;

  bool relevantOnly = false;
  types::AuditLogParts parts;
  // Makes the writer that replaces the instance's, when set; one writer
  // per instance built.
  std::function<std::unique_ptr<auditlog::Writer>()> writer;
};

class WAFConfig;
using WAFConfigPtr = std::shared_ptr<const WAFConfig>;

// Immutable: every With operation returns a new configuration.
class WAFConfig {
 public:
  WAFConfigPtr WithDebugLogger(debuglog::Logger logger) const;
  WAFConfigPtr WithDirectives(std::string directives) const;
  WAFConfigPtr WithDirectivesFromFile(std::string path) const;
  WAFConfigPtr WithErrorCallback(std::function<void(const types::MatchedRule&)> cb) const;
  WAFConfigPtr WithRequestBodyAccess() const;
  WAFConfigPtr WithRequestBodyInMemoryLimit(int64_t limit) const;
  WAFConfigPtr WithRequestBodyLimit(int64_t limit) const;
  WAFConfigPtr WithResponseBodyAccess() const;
  WAFConfigPtr WithResponseBodyLimit(int64_t limit) const;
  WAFConfigPtr WithResponseBodyMimeTypes(std::vector<std::string> types) const;
  WAFConfigPtr WithRootFS(std::shared_ptr<const ReadFS> fs) const;
  // Compiled rules are not copyable, and a configuration may build many
  // instances: each entry makes its rule afresh for every instance.
  using RuleMaker = std::function<std::unique_ptr<brackwinwaf::Rule>()>;
  // One entry per rule; with none, this very configuration.
  WAFConfigPtr WithRules(const std::shared_ptr<const WAFConfig>& self, std::vector<RuleMaker> rules) const;

  struct Entry {
    RuleMaker rule;
    std::string str;
    std::string file;
  };
  std::vector<Entry> rules;
  std::optional<brackwin::AuditLogConfig> auditLog;
  bool requestBodyAccess = false;
  std::optional<int64_t> requestBodyLimit, requestBodyInMemoryLimit;
  bool responseBodyAccess = false;
  std::optional<int64_t> responseBodyLimit;
  std::optional<std::vector<std::string>> responseBodyMimeTypes;
  std::optional<debuglog::Logger> debugLogger;
  std::function<void(const types::MatchedRule&)> errorCallback;
  std::shared_ptr<const ReadFS> fsRoot;

 private:
  std::shared_ptr<WAFConfig> Copy() const { return std::make_shared<WAFConfig>(*this); }
};

WAFConfigPtr NewWAFConfig();

// The instance behind the public interface.
class WAF {
 public:
  explicit WAF(std::unique_ptr<brackwinwaf::WAF> waf) : waf_(std::move(waf)) {}
  Transaction* NewTransaction() { return waf_->NewTransaction(); }
  Transaction* NewTransactionWithID(std::string_view id) { return waf_->NewTransactionWithID(id); }
  void SetTransactionDebugLevel(int level) { brackwinwaf::SetTransactionDebugLevel(level); }
  std::map<int, int64_t> WafGetRulesInfo(std::string_view name) const { return waf_->WafGetRulesInfo(name); }
  bool WafUpdateRuleFlags(std::string_view name, const std::any& value) {
    return waf_->WafUpdateRuleFlags(name, value);
  }
  brackwinwaf::WAF& Instance() { return *waf_; }

 private:
  std::unique_ptr<brackwinwaf::WAF> waf_;
};

// The instance built from `config`, or null with `error` set.
std::shared_ptr<WAF> NewWAF(const WAFConfigPtr& config, std::string* error);

}  // namespace brackwin
