// The ingress and egress bypass filters: operators exempt traffic from
// analysis and upload by request method, user agent, URI or header value.
//
// Two registry rows carry them. "IngressFilter" checks, in order, the skip
// methods, the user-agent text, the method "unknown", the ingress URL
// filter and the ingress header filter; "EgressFilter" checks the egress
// URL filter only. A match votes Skip (Bypass for "unknown"), so the rest
// of the phase does not run and the pipeline treats the record as skipped.
//
// The URL and header filters are three `FilterInstance`s. A URL instance
// joins all of its patterns with "|" into one expression, so a record
// costs one regular-expression search per instance; a header instance
// holds one rule per header. Each instance also keeps a size-capped copy
// of its rules for traffic sensors, with an MD5 digest as its version:
// the sensor configuration document reads it through
// IngressURLSensorRules and IngressHeaderSensorRules.
//
// Concurrency: data handlers run on every record task at once and read an
// instance's rules under its read lock; a policy update builds the new
// rules apart and holds the write lock only to swap them in. The last URL
// skip and the last header skip are immutable entries, each holding a copy
// of the record made at the skip (the record itself goes on through the
// pipeline and changes); every thread shard replaces its own last entry
// whole, and the reader shows the latest of them.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "core/sync/per_thread_regex.h"
#include "core/sync/sharded_shared_mutex.h"
#include "pipeline/modules/module_types.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

struct FilterRule {
  std::string Key;   // "Key": the canonical header name; empty for URL rules
  std::string Expr;  // "Expr": the expression as text
  std::shared_ptr<const PerThreadRegex> regexObj;  // searched through the thread's own copy
};

class FilterInstance;
using FilterDataHandlerFn = ModuleReturn (*)(const FilterInstance& f, const NormalizedMsgInfo& rec);
using FilterPolicyUpdateFn = bool (*)(FilterInstance& f, const SystemPolicyObject& global);

class FilterInstance {
 public:
  FilterInstance() = default;
  FilterInstance(std::string filter_name, std::string sub_module, std::string policy_string,
                 FilterDataHandlerFn data_handler, FilterPolicyUpdateFn policy_update)
      : FilterName(std::move(filter_name)),
        SubModule(std::move(sub_module)),
        PolicyString(std::move(policy_string)),
        DataHandler(data_handler),
        PolicyUpdate(policy_update) {}
  FilterInstance(const FilterInstance&) = delete;
  FilterInstance& operator=(const FilterInstance&) = delete;

  std::string FilterName;             // "ingress_filter" or "egress_filter"
  std::string Application = "global";
  std::string SubModule;              // "urlbypass" or "headerbypass"
  std::string PolicyString;           // URL instances: prefix of the numbered pattern keys

  // Guards the five fields below.
  mutable ShardedSharedMutex Lock;
  std::string PolicyRuleId;
  std::vector<FilterRule> Rule;        // used on records
  std::string Version;                 // MD5 of Rule
  std::vector<FilterRule> SensorRules; // the capped copy for sensors
  std::string SensorRulesVersion;      // MD5 of SensorRules

  FilterDataHandlerFn DataHandler = nullptr;
  FilterPolicyUpdateFn PolicyUpdate = nullptr;

  // Adds one URL pattern to the joined rule and, while the joined text
  // stays under `max_sensor_size` bytes, to the joined sensor rule. A
  // pattern that does not compile is logged, counted in the ingress
  // filter's CompileFailed and left out. Staging instances only (no lock).
  void URLFilterAppendSingle(std::string_view pattern, uint64_t max_sensor_size);
  // Appends a compiled header rule, and to SensorRules while that holds
  // fewer than `max_sensor_rules`. Staging instances only.
  void HeaderFilterAppend(FilterRule rule, uint64_t max_sensor_rules);
  // MD5 (32 lower-case hex digits) of the Expr texts joined, or of each
  // Key then Expr for header rules; the empty text for an empty list.
  void URLFilterUpdatePolicyVersion();
  void HeaderFilterUpdatePolicyVersion();
  // Logs the instance (info header line, then its JSON indented by tabs
  // at error level), under the read lock.
  void FilterDebugDump() const;
};

// The instance's JSON (FilterName, SubModule, PolicyString, PolicyRuleId,
// Rule, Version, SensorRules, SensorRulesVersion; empty ones left out),
// read under its lock.
boost::json::object FilterInstanceToJson(const FilterInstance& f);

// The three instances, made at program start and never replaced.
FilterInstance& ingressURLFilter();
FilterInstance& ingressHeaderFilter();
FilterInstance& egressURLFilter();

// The matchers: Skip on a match, else Log.
ModuleReturn URLFilterDataHandler(const FilterInstance& f, const NormalizedMsgInfo& rec);
ModuleReturn HeaderFilterDataHandler(const FilterInstance& f, const NormalizedMsgInfo& rec);
// The policy readers: replace the instance's rules from the global policy
// object; true when they did.
bool URLFilterPolicyUpdateWrapper(FilterInstance& f, const SystemPolicyObject& global);
bool HeaderFilterPolicyUpdateWrapper(FilterInstance& f, const SystemPolicyObject& global);

// What a sensor gets of an instance: its capped rules and their version,
// copied under the instance's read lock.
struct FilterSensorRules {
  std::vector<FilterRule> Rules;
  std::string Version;
};
FilterSensorRules GetFilterSensorRules(const FilterInstance& f);
// The sensor configuration document's two bypass entries: the ingress URL
// instance's ("urlbypass": the expressions) and the ingress header
// instance's ("headerbypass": one header name to expression per rule).
inline FilterSensorRules IngressURLSensorRules() { return GetFilterSensorRules(ingressURLFilter()); }
inline FilterSensorRules IngressHeaderSensorRules() { return GetFilterSensorRules(ingressHeaderFilter()); }

// The module handlers of the two rows.
bool initIngressFilter();
ModuleReturn ingressFilterDataHandler(const NormalizedMsgInfo& rec);
// The ingress checks in their order against the given URL and header
// instances; the handler passes the process's two. A benchmark passes
// private copies to tell sharing in the instances from the machine's own
// loss.
ModuleReturn ingressFilterCheck(const FilterInstance& url, const FilterInstance& header, const NormalizedMsgInfo& rec);
PolicyUpdateResult ingressGlobalFilterPolicyUpdate(const SystemPolicyObject& global);
bool initEgressFilter();
ModuleReturn egressFilterDataHandler(const NormalizedMsgInfo& rec);
PolicyUpdateResult egressGlobalFilterPolicyUpdate(const SystemPolicyObject& global);

// Hands both rows' handlers to the module registry (before
// initModulesInfra).
void RegisterBypassFilterModules();

// The last skip of each kind. Both URL instances write the URL entry.
struct URLFilterSkipDebugEntry {
  std::chrono::system_clock::time_point Timestamp{};  // "timestamp"; zero: empty
  std::string FilterName;                               // "filter_name"
  std::string MatchedRule;                              // "matched_rule": the rule's Key
  std::string MatchedExpr;                              // "matched_expr"
  std::shared_ptr<const NormalizedMsgInfo> Message;     // "message": the record at the skip
};
struct HeaderFilterSkipDebugEntry {
  std::chrono::system_clock::time_point Timestamp{};
  std::string FilterName;
  std::string MatchedRule;  // the header name
  std::string MatchedExpr;
  std::string HeaderKey;    // "header_key"
  std::string HeaderValue;  // "header_value": the value that matched
  std::shared_ptr<const NormalizedMsgInfo> Message;
};

// {"url_filter_skip": ..., "header_filter_skip": ...}, each only when not
// empty. The record is shown in its trace form (secrets masked).
boost::json::object GetFilterSkipDebugEntries();
// Empties both skip records.
void ClearFilterSkipDebugEntries();

}  // namespace dorrik
