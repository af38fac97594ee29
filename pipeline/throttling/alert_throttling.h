// Alert throttling: keeps repeated findings from flooding the cloud.
//
// The "alertThrottling" row runs in phase p1b, after the final decision, so
// it changes only what is uploaded. Every finding on a record (alerts,
// firewall matched rules, API-validation findings) whose rule id falls in a
// configured rule range is counted against a key of the rule id and, as the
// rule says, the API id, the user (else the source address) and the
// relationship id; within one throttle period at most the rule's rate of
// findings per key are kept, the rest are removed from the record.
//
// The configuration comes from the global policy's "alert_throttling"
// object and is replaced whole; each record is throttled under one
// snapshot. The counters live in a sharded concurrent table: one lock hold
// per finding, so two findings of one key never take the same count; the
// timer prunes idle counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

struct AlertThrottlingConfigRecord {
  uint64_t ruleIDLower = 0;
  uint64_t ruleIDUpper = 0;  // inclusive
  bool throttleAPIID = false;
  bool throttleUser = false;
  bool throttleRelationshipID = false;
  uint32_t throttleRate = 0;  // findings kept per key and period
};

struct AlertThrottlingConfigType {
  bool enabled = false;
  std::vector<AlertThrottlingConfigRecord> alertThrottlingTable;  // by ruleIDLower
  int tableLen = 0;
  double throttlePeriod = 1;      // minutes
  double tableEntryTimeout = 60;  // minutes; also the pruning interval
  double version = 0;
};

// The configuration in force (never null).
std::shared_ptr<const AlertThrottlingConfigType> AlertThrottlingConfig();

// The row's slots.
bool alertThrottlingInit();
ModuleReturn alertThrottlingDataHandler(NormalizedMsgInfo& rec);
bool alertThrottlingGlobalPolicyUpdate(const SystemPolicyObject& global);
void alertThrottlingTimer();
void alertThrottlingDebugDump();
ModuleSlots AlertThrottlingModuleSlots();

// Removes the findings over their rate, keeping the order of the rest;
// `now` is the time the record is throttled at.
void throttleAlerts(NormalizedMsgInfo& rec);
void throttleAlerts(NormalizedMsgInfo& rec, std::chrono::system_clock::time_point now);

// The rule that throttles `rule_id` under `cfg`: the first in table order
// whose range holds it; null for none.
const AlertThrottlingConfigRecord* findThrottlingRule(const AlertThrottlingConfigType& cfg, uint64_t rule_id);

// Counts one finding; true when it is to be removed.
bool throttleThisRule(const NormalizedMsgInfo& rec, uint64_t rule_id, uint64_t api_id,
                      const std::string& relationship_id, const AlertThrottlingConfigRecord& rule,
                      const AlertThrottlingConfigType& cfg, std::chrono::system_clock::time_point now);

// Empties the counter table in one step with respect to throttling.
void clearDynamicTable();
// Deletes the counters idle for the table entry timeout.
void flushExpiredEntries();
void flushExpiredEntries(std::chrono::system_clock::time_point now);
// Counters in the table.
size_t DynamicTableSize();

}  // namespace dorrik
