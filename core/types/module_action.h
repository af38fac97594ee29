// A module's vote on a record, which is also the record's final action, and
// the identifiers of the modules that vote.
//
// Both are stored, logged and uploaded as their numbers, so the values are
// fixed: never renumber them.
#pragma once

#include <cstdint>

namespace dorrik {

enum class ModuleAction : int32_t {
  None = 0,  // no vote stored yet; ranks below every vote
  RateLimit = 1,
  Skip = 2,                    // ends the phase, is stored, final at once; allowed
  Ignore = 3,                  // neutral; start value of the fold
  Log = 4,                     // log and allow
  Block = 5,                   // not allowed
  NoSimulationModeAction = 6,  // "no simulation override" as a global mode
  SkipUnconditional = 7,       // final at once, the phase goes on, nothing stored
  SkipAndBlock = 8,            // ends the phase, is stored, final at once; not allowed
  BypassModules = 9,           // ends the phase and is stored; ranks above other votes
  BlockThreatActor = 10,       // display only
  TimedBlock = 11,             // display only
};

// The more severe of two votes: the plain numeric maximum.
constexpr ModuleAction GetMostSevereModuleAction(ModuleAction a, ModuleAction b) {
  return static_cast<int32_t>(a) >= static_cast<int32_t>(b) ? a : b;
}

enum class ModulesID : int32_t {
  None = 0,  // the pipeline's own votes
  IngressFilter = 1,
  WAF = 2,
  APIValidator = 3,
  DebugModule = 4,
  PII = 5,
  StatsDataCollector = 6,
  EgressFilter = 7,
  ActionEnforcer = 9,
  Session = 11,
  ControlParam = 12,
  SmartEngine = 13,
  IPReputation = 14,
  RulesFilter = 15,
  alertThrottling = 16,
  loggingEgressFilter = 17,
  BrokenUserAuth = 18,
  BrokenUserAuthAlerts = 19,
  Decryption = 20,
};

}  // namespace dorrik
