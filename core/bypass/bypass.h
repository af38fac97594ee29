// Bypass points: fixed places on the data path that an operator switches on
// at start, through the environment variable BYPASS (a comma-separated list
// of point names), to skip the work behind them, e.g. to isolate a problem
// or to measure what a stage costs. A point that is on skips its work and
// counts the skip where it is tested.
//
// The state is fixed by InitBypassPoints before any task starts; the checks
// read it without a lock.
#pragma once

#include <optional>
#include <string_view>

namespace dorrik::bypass {

// The points and their numbers.
inline constexpr int kUnused = 1;               // "unused": tested nowhere
inline constexpr int kSaasQueingBypass = 2;     // "saasqueingbypass": records are not processed or queued
inline constexpr int kSaasSendingBypass = 3;    // "saassendingbypass": batches are not sent
inline constexpr int kAuthzBypass = 4;          // "authzbypass": in-line authorizations are not processed
inline constexpr int kAccessLogBypass = 5;      // "accesslogbypass": access-log entries are not processed
inline constexpr int kWafResponseBypass = 6;    // "wafresponsebypass": the firewall's request handler
inline constexpr int kTapProcessingBypass = 7;  // "tapprocessingbypass": tested nowhere

// Sets every point off, then switches on each point named in `bypass_env`
// (the value of BYPASS, or nullopt when unset), logging at error
// "BYPASS: bypass point set: <name>" or "BYPASS: bypass point invalid:
// <piece>" per piece. Then sets up latency sampling (latency.h). Call once,
// before any task starts; calling it again starts over.
void InitBypassPoints(std::optional<std::string_view> bypass_env);

// Whether point `index` is on. An unknown number logs at error and is off.
bool CheckBypassPoint(int index);

// The number of a point by name; an unknown name logs at error and gives 0.
int GetBypassIndex(std::string_view name);

}  // namespace dorrik::bypass
