// One HTTP exchange carried through the phases of its engine instance:
// connection and request line, request headers (phase 1), request body
// (2), response headers (3), response body (4) and logging (5). Each
// Process call evaluates its phase once, in order; an interruption ends
// the later request and response phases. A transaction belongs to one task
// from creation to Close, which empties it and hands it back to the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/debuglog/debuglog.h"
#include "brackwin/internal/brackwinwaf/body_buffer.h"
#include "brackwin/internal/brackwinwaf/match_recording.h"
#include "brackwin/internal/brackwinwaf/rule_transaction.h"
#include "brackwin/internal/brackwinwaf/transaction_variables.h"
#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/url/query.h"
#include "brackwin/types/interruption.h"

namespace brackwin::brackwinwaf {

struct BodyResult {
  std::optional<types::Interruption> interruption;
  size_t count = 0;
  std::string error;
};

struct PhaseResult {
  std::optional<types::Interruption> interruption;
  std::string error;
};

class Transaction final : public RuleTransaction {
 public:
  explicit Transaction(WAF& waf);

  // Rule-side view.
  void CaptureField(int index, std::string_view value) override;
  bool Capturing() const override { return match_.capturing; }
  collection::Collection* Collection(variables::RuleVariable v) override { return vars_.Lookup(v); }
  debuglog::Logger& DebugLogger() override { return logger_; }
  std::string_view ID() const override { return id_; }
  void Interrupt(const types::Interruption& interruption) override;
  types::RulePhase LastPhase() const override { return lastPhase_; }
  plugintypes::TransactionVariables& Variables() override { return vars_; }
  TransactionVariables& RuleVariables() override { return vars_; }
  TransactionMatchState& MatchState() override { return match_; }
  RuleFlowState& Flow() override { return flow_; }
  bool HideValues() const override { return waf_->HideValues.load(std::memory_order_relaxed); }
  const std::atomic<bool>* HideValuesSetting() const override { return &waf_->HideValues; }
  types::RuleEngineStatus RuleEngine() const override { return RuleEngine_; }
  const types::RuleEngineStatus* RuleEngineSlot() const override { return &RuleEngine_; }
  bool IsInterrupted() const override { return interruption_.has_value(); }
  const std::optional<types::Interruption>* InterruptionSlot() const override { return &interruption_; }
  void SetLastPhase(types::RulePhase phase) override { lastPhase_ = phase; }
  const std::function<void(const types::MatchedRule&)>* ErrorCallback() const override {
    return waf_->ErrorLogCb ? &waf_->ErrorLogCb : nullptr;
  }

  // Caller side.
  const std::optional<types::Interruption>& Interruption() const { return interruption_; }
  bool IsRuleEngineOff() const { return RuleEngine_ == types::RuleEngineOff; }
  bool IsRequestBodyAccessible() const { return RequestBodyAccess; }
  bool IsResponseBodyAccessible() const { return ResponseBodyAccess; }
  bool IsResponseBodyProcessable();
  // The rules matched so far; valid until Close, which hands the
  // transaction back for reuse. Copy what must outlive it.
  std::span<const types::MatchedRule> MatchedRules() const { return match_.matched_rules.View(); }

  void ProcessConnection(std::string_view client, int cport, std::string_view server, int sport);
  void ProcessURI(std::string_view uri, std::string_view method, std::string_view version);
  void SetServerName(std::string_view name);
  void AddRequestHeader(std::string_view name, std::string_view value);
  void AddGetRequestArgument(std::string_view key, std::string_view value);
  void AddPostRequestArgument(std::string_view key, std::string_view value);
  void AddPathRequestArgument(std::string_view key, std::string_view value);
  void AddResponseArgument(std::string_view key, std::string_view value);
  std::optional<types::Interruption> ProcessRequestHeaders();
  BodyResult WriteRequestBody(std::string_view data);
  PhaseResult ProcessRequestBody();
  // Phase 2 over a body handed over whole, without the body buffer.
  PhaseResult ProcessRequestBytes(std::string_view body);
  // WriteRequestBody fed from a reader: copies up to the request body
  // limit; a reader that knows its length is judged against the limit
  // before anything is copied.
  BodyResult ReadRequestBodyFrom(bodyprocessors::Reader& body);
  // A raw HTTP/1 request: request line, headers, phase 1, body lines,
  // phase 2. Lines over 64 KiB end the reading.
  PhaseResult ParseRequestReader(bodyprocessors::Reader& request);
  std::unique_ptr<bodyprocessors::Reader> RequestBodyReader() { return requestBody_.Reader(); }

  void AddResponseHeader(std::string_view name, std::string_view value);
  std::optional<types::Interruption> ProcessResponseHeaders(int code, std::string_view protocol);
  BodyResult WriteResponseBody(std::string_view data);
  BodyResult ReadResponseBodyFrom(bodyprocessors::Reader& body);
  PhaseResult ProcessResponseBody();
  std::unique_ptr<bodyprocessors::Reader> ResponseBodyReader() { return responseBody_.Reader(); }

  // Phase 5, then the audit record when the audit engine asks for it.
  void ProcessLogging();
  // The audit record of the transaction as its audit parts select.
  auditlog::Log AuditLog();
  // "<created ns> <elapsed ns>; combined=..., p1=..., ..., p5=...".
  std::string GetStopWatch() const;
  // Debugging text: the matched rules' error-log lines with their match
  // data, then every collection.
  std::string String();
  // Empties the transaction, removes its temporary files and hands it back
  // to the pool; the caller must not touch it afterwards.
  std::string Close();

  void RemoveRuleByID(int id) { brackwinwaf::RemoveRuleByID(match_, id); }
  // Drops one target (variable and lower-cased key) from rule `id` for the
  // rest of this transaction.
  void RemoveRuleTargetByID(int id, variables::RuleVariable variable, std::string_view key) {
    brackwinwaf::RemoveRuleTargetByID(match_, id, variable, key);
  }
  void SetDebugLogLevel(debuglog::Level level) { logger_ = logger_.WithLevel(level); }
  const WAF& Waf() const { return *waf_; }
  int64_t Timestamp() const { return timestamp_; }

  // Settings copied from the instance at creation; actions and ctl change
  // them for this transaction only.
  types::AuditEngineStatus AuditEngine = types::AuditEngineOn;
  types::AuditLogParts AuditLogParts;
  bool ForceRequestBodyVariable = false;
  bool RequestBodyAccess = false;
  int64_t RequestBodyLimit = 0;
  bool ForceResponseBodyVariable = false;
  bool ResponseBodyAccess = false;
  int64_t ResponseBodyLimit = 0;
  types::RuleEngineStatus RuleEngine_ = types::RuleEngineOn;

 private:
  friend class WAF;
  void Prepare(std::string id);
  void Eval(types::RulePhase phase);
  void BodyLimitInterruption();
  BodyResult ReadBodyFrom(bodyprocessors::Reader& body, bool request);
  void RequestBodyError(const std::string& err);
  void ResponseBodyError(const std::string& err);
  std::string RunRequestProcessor(bodyprocessors::Reader& body);
  void AddArgument(collections::Map& c, std::string_view key, std::string_view value, const char* warning);

  WAF* waf_;
  std::string id_;
  std::optional<types::Interruption> interruption_;
  types::RulePhase lastPhase_ = types::PhaseUnknown;
  TransactionVariables vars_;
  TransactionMatchState match_;
  RuleFlowState flow_;
  BodyBuffer requestBody_;
  BodyBuffer responseBody_;
  debuglog::Logger logger_ = debuglog::Logger::Noop();
  // Splits the query string and cookie headers; kept for the next request.
  url::QueryPairs query_pairs_;
  int64_t timestamp_ = 0;
};

}  // namespace brackwin::brackwinwaf
