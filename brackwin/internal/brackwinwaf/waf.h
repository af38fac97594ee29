// The engine instance: one compiled rule set, the settings its directives
// made, and a pool of transactions. Complete once built; afterwards its
// transactions read it from any number of tasks, and only HideValues
// changes (an atomic flag).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/auditlog/auditlog.h"
#include "brackwin/internal/brackwinrules/rule_group.h"
#include "brackwin/types/audit_log_parts.h"
#include "brackwin/types/engine_status.h"
#include "brackwin/types/matched_rule.h"

namespace brackwin::brackwinwaf {

class Transaction;

enum class BodyLimitAction : int { ProcessPartial = 0, Reject = 1 };

inline constexpr int64_t kMaxBodyLimit = 1073741824;  // 1 GiB

// n letters of a-z A-Z from the process-wide random source.
std::string RandomString(int n);

// The debug level every new transaction applies (0: the instance logger's
// own level). Process-wide.
void SetTransactionDebugLevel(int level);
int TransactionDebugLevel();

class WAF {
 public:
  WAF();
  ~WAF();
  WAF(const WAF&) = delete;
  WAF& operator=(const WAF&) = delete;

  brackwinrules::RuleGroup Rules;
  bool RequestBodyAccess = false;
  int64_t RequestBodyLimit = kMaxBodyLimit;
  bool ResponseBodyAccess = false;
  int64_t ResponseBodyLimit = kMaxBodyLimit;
  types::RuleEngineStatus RuleEngine = types::RuleEngineOn;
  std::vector<std::string> ResponseBodyMimeTypes;
  std::string WebAppID;
  std::vector<std::string> ComponentNames;
  bool AbortOnRemoteRulesFail = false;
  std::string ServerSignature;
  std::string TmpDir;  // TMPDIR, or /tmp
  std::string SensorID;
  std::string DataDir;
  bool UploadKeepFiles = false;
  unsigned UploadFileMode = 0;
  int UploadFileLimit = 0;
  std::string UploadDir;
  int64_t RequestBodyNoFilesLimit = 0;
  BodyLimitAction RequestBodyLimitAction = BodyLimitAction::ProcessPartial;
  BodyLimitAction ResponseBodyLimitAction = BodyLimitAction::ProcessPartial;
  std::string ArgumentSeparator;
  std::string ProducerConnector;
  std::string ProducerConnectorVersion;
  debuglog::Logger Logger = debuglog::Logger::Noop();
  std::function<void(const types::MatchedRule&)> ErrorLogCb;
  types::AuditEngineStatus AuditEngine = types::AuditEngineOn;
  types::AuditLogParts AuditLogParts;
  // Under RelevantOnly, only statuses that this matches are logged.
  std::shared_ptr<const re2::RE2> AuditLogRelevantStatus;
  auditlog::Config AuditLogWriterConfig;
  int ArgumentLimit = 1000;
  std::atomic<bool> HideValues{false};

  void SetRequestBodyInMemoryLimit(int64_t limit) { requestBodyInMemoryLimit_ = limit; }
  std::optional<int64_t> RequestBodyInMemoryLimit() const { return requestBodyInMemoryLimit_; }

  // A transaction with a new 19-letter id, or with `id` unless it is blank.
  // The instance's pool owns it: hand it back with Close and do not touch
  // it afterwards. The instance must outlive its open transactions.
  Transaction* NewTransaction();
  Transaction* NewTransactionWithID(std::string_view id);

  void SetAuditLogWriter(std::unique_ptr<auditlog::Writer> writer) { auditLogWriter_ = std::move(writer); }
  // Initialises the writer with AuditLogWriterConfig, once.
  std::string InitAuditLogWriter();
  // The writer, initialised on first use when it was not yet.
  auditlog::Writer& AuditLogWriter();

  // The first failure of the body and argument limits, or empty.
  std::string Validate() const;

  // "hideflag", "recordruletimings", "printtransformationrule" take a bool;
  // "recordruletimingsclear" takes anything. False for anything else.
  bool WafUpdateRuleFlags(std::string_view name, const std::any& value);
  // rule id -> accumulated nanoseconds (process-wide).
  std::map<int, int64_t> WafGetRulesInfo(std::string_view name) const;

  // An empty path discards, /dev/stdout and /dev/stderr write there, any
  // other path is appended to (created 0600).
  std::string SetDebugLogPath(const std::string& path);
  void SetDebugLogOutput(std::shared_ptr<std::ostream> output) { Logger = Logger.WithOutput(std::move(output)); }
  // Levels 0 to 9; above is "invalid log level".
  std::string SetDebugLogLevel(int level);
  // Called with every logged match.
  void SetErrorCallback(std::function<void(const types::MatchedRule&)> cb) { ErrorLogCb = std::move(cb); }

 private:
  friend class Transaction;
  Transaction* Take(std::string id);
  void Release(Transaction* tx);

  std::optional<int64_t> requestBodyInMemoryLimit_;
  std::unique_ptr<auditlog::Writer> auditLogWriter_;
  // Set once the writer is initialised; AuditLogWriter may be reached
  // from many transactions at once.
  std::atomic<bool> auditLogWriterInitialized_{false};
  std::mutex auditLogInitMu_;

  // Idle transactions, kept by the thread that closed them: a thread takes
  // back the one it closed last, whose memory is still in its caches and
  // came from its own allocator arena, and threads running transactions at
  // once neither wait on one lock nor pass one list's cache line round. A
  // thread whose own shelf is empty takes one from another shelf before a
  // new transaction is made, so there are never many more transactions
  // than were ever open at once.
  struct alignas(128) IdleShelf {
    std::mutex mu;
    std::vector<Transaction*> idle;
    std::atomic<size_t> count{0};  // idle.size(), read without the lock
  };
  static constexpr size_t kIdleShelves = 16;
  std::array<IdleShelf, kIdleShelves> idle_;
  std::mutex allMu_;
  std::vector<std::unique_ptr<Transaction>> all_;  // every transaction ever made
};

}  // namespace brackwin::brackwinwaf
