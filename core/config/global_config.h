// The global configuration record: the system-wide options every subsystem
// reads (simulation mode, deny text, payload limits, session and action
// enforcer settings, hashing, sensor bypass limits, time-outs, the queue
// watermark, host attribution).
//
// `InitGlobalConfig` sets the start values while the environment is read;
// `UpdateGlobalPolicy` rebuilds the record from the "global" policy object.
// The record in force is immutable: an update builds a new one apart and
// publishes it with one atomic store, so a reader that takes one snapshot
// per record sees the old or the new configuration, never a mix.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/policy/policy.h"
#include "core/types/module_action.h"

namespace dorrik {

struct globalConfig {
  using TextSet = std::set<std::string, std::less<>>;

  std::chrono::system_clock::time_point Updated{};
  ModuleAction SimulationModeAction = ModuleAction::NoSimulationModeAction;
  std::string UnauthorizedMessage = "Unauthorized by Tervolan";
  bool DisableLogOnSkip = false;
  uint64_t MaxReqPayloadSize = 131072;
  uint64_t MaxRespPayloadSize = 131072;
  uint64_t TAPHeaderOverHeadSize = 10240;
  int64_t StatsStreamInterval = 300;  // seconds
  bool SessionTrackingEnabled = true;
  uint32_t SessionCacheTimeout = 86400;         // seconds
  uint32_t AgressiveInactivityCacheTime = 120;  // seconds
  // 3600 from the start: a first policy that turns session tracking off
  // never sets it, and at 0 every session idle a second would expire.
  uint32_t InactivityCacheTimeout = 3600;       // seconds
  uint32_t MaxSessionKeyLength = 512;           // bytes
  bool ActionEnforceEnabled = true;
  int64_t ActionEnforceExpiryCheckInterval = 10;  // seconds
  int64_t ActionEnforceMaxUserIPs = 0;
  std::string DefaultAppName = "Unknown";
  std::string UASkipSubString;  // lower case
  bool LogRootPath = false;
  uint64_t AnonymizationListLimit = 50;
  std::string CustomTokenPrefix;  // lower case
  bool SensorSendAccumulatedStats = false;
  bool ExtractTokenClaims = true;
  bool SkipQueryHashRedaction = false;
  TextSet SkipMethods = {"HEAD", "OPTIONS"};
  bool HashTokens = false;
  uint64_t SessionStatsFreq = 0;
  std::string SessionKeyHashType = "sha256";
  std::string TokenRedactionHashType = "sha256";
  TextSet InvalidUserIds = {"0", "-1", "null", "nil", "na", "empty", "undefined"};
  uint64_t MaxSensorURLBypassFilterSize = 1024;
  uint64_t MaxSensorHeaderBypassFilters = 1;
  bool SensorConfigSyncEnabled = false;
  bool MetaDataBasedLearning = true;
  bool SensorLogQueueHash = false;
  int64_t AlertHoldTimeMilliseconds = 2000;
  int64_t ResponseCodeParsableBodyLen = 200;
  int64_t TransactionEntryTimeOut = 0;  // seconds
  int64_t MaxValuesLength = 1023;
  uint64_t QueueWatermark = 0;
  bool StampLocalTime = false;
  std::string IPHeaderName;                   // canonical header name
  std::vector<std::string> HostAttributionOrder;  // canonical header names
};

// The record in force. Take it once per record and keep the snapshot.
std::shared_ptr<const globalConfig> GetGlobalConfig();
// The record in force as the calling thread last saw it: one atomic load
// when nothing was published since, with no lock and no reference count
// (for per-record hot paths). Valid until this thread's next call.
const globalConfig& GlobalConfigForThread();

// The record's JSON form, as the command service shows it.
boost::json::object GlobalConfigToJson(const globalConfig& cfg);

// MaxReqPayloadSize + MaxRespPayloadSize + TAPHeaderOverHeadSize of the
// record in force; the sniffer socket rejects longer messages.
uint64_t SnifferMaxMessageSize();

// The transaction table's entry time-out in seconds: the record's
// TransactionEntryTimeOut, stored at every global update; 0 before the first.
int64_t TransactionTableEntryTimeOut();

// The deny answer text.
std::string GetUnauthorizedMessage();

// Start values (and the start values of the values derived from them).
void InitGlobalConfig();

// Rebuilds the record from the "global" policy object and publishes it.
// Always returns true.
bool UpdateGlobalPolicy(const SystemPolicyObject& global);

// Session fields of `cfg` from the global object's session-tracking keys.
void UpdateSessionTrackingGlobals(const SystemPolicyObject& global, globalConfig& cfg);
// Action-enforcer fields of `cfg` from the global object.
void UpdateActionEnforcerGlobals(const SystemPolicyObject& global, globalConfig& cfg);

}  // namespace dorrik
