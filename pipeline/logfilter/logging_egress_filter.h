// The logging egress filter: which records the logging connector sends to
// the separate logging destination.
//
// The "loggingEgressFilter" row is the connector phase "p2l": the logging
// connector's tasks run it on each record just before encoding. A record
// whose first "Host" value matches an entry's host pattern, and whose `Uri`
// matches one of that entry's path patterns (any URI when it has none),
// votes the configured action; every other record votes Log. The connector
// leaves out records whose vote is a skip, so a filter with the action
// "ModuleActionSkip" keeps matching traffic out of the logging feed. The
// cloud upload never runs this phase.
//
// The configuration comes from the global policy's "logging-egress-filter"
// object. A configuration in force is never changed, only its match
// counters; a policy update builds a new one and publishes it whole, so a
// record is judged under one configuration throughout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/types/module_action.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;
struct SystemPolicyObject;

// One entry of the filter.
struct EgressfilterConfigType {
  std::string HostRegexStr;
  std::unique_ptr<RE2> HostRegex;
  mutable std::atomic<uint64_t> HostMatchCount{0};
  // The path patterns that compiled, as written, and compiled; same order
  // and length.
  std::vector<std::string> PathRegexStr;
  std::vector<std::unique_ptr<RE2>> PathRegex;
  mutable std::atomic<uint64_t> PathMatchCount{0};
};

struct LoggingEgressFilterConfigType {
  bool Enabled = false;
  double Version = 0;
  ModuleAction Action = ModuleAction::Log;  // the vote on a match, for all entries
  std::vector<std::unique_ptr<EgressfilterConfigType>> Filters;  // in policy order
};

// The configuration in force; never null. At start: off, version 0, Log,
// no filters.
std::shared_ptr<const LoggingEgressFilterConfigType> LoggingEgressFilterConfig();

// The configuration in force as the operator command shows it:
// {"Enabled","Version","Action","Filters":[{"HostRegexStr","HostMatchCount",
// "PathRegexStr","PathMatchCount"}]}, empty lists as null.
std::string LoggingEgressFilterConfigJson();

// The row's slots.
bool initLoggingEgressFilter();
ModuleReturn loggingEgressFilterDataHandler(const NormalizedMsgInfo& rec);
// Builds the configuration from the global policy object and publishes it
// (or keeps the one in force, see the lines it logs).
void loggingEgressFilterPolicyUpdate(const SystemPolicyObject& global);
PolicyUpdateResult LoggingConnectorEgressGlobalPolicyUpdate(const SystemPolicyObject& global);
ModuleSlots LoggingEgressFilterModuleSlots();

// Tests: the start configuration back in force.
void ResetLoggingEgressFilterForTest();

}  // namespace dorrik
