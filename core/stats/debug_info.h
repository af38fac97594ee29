// The debug statistics dump: every statistics record in one JSON object,
// for the periodic statistics upload and the "dp-debugstats" command, and
// the reset of the records.
//
// The dump reads counters while other tasks raise them: it is not a
// consistent snapshot across counters.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/stats/country_stats.h"
#include "core/stats/merge_stats.h"
#include "core/stats/stats_records.h"
#include "core/stats/transaction_figures.h"
#include "core/stats/worker_queue_stats.h"

namespace dorrik {

class t_queue;

// References to the live records, in the order (and under the keys) of the
// JSON. The egress filter is shown by a copy holding only URLSkipped and
// BytesSkipped; a queue not created yet is shown as {}.
struct EncodedDebugInfo {
  const TrafficStatsType* TrafficStats;
  const SaasStatsType* SaasStats;
  const SaasStatsType* LogStats;
  const QueueStatsType* QueueStats;
  const WAFStatsType* WAFStats;
  const FilterStatsType* IngressFilterStats;
  std::shared_ptr<const FilterStatsType> EgressFilterStats;
  const PIIStatsType* PIIGlobalStats;
  const OpenAPIStatsType* OpenAPIStats;
  const t_queue* SaasQueuStats;
  const t_queue* PIIQueueStats;
  const RRMergeStatsType* RequestResponseMergeStats;
  const piiHeaderRedactionCountersType* HeadersRedacted;
  const ListnerStatsType* ListnerStats;
  const TransactionFiguresType* TransactionDetails;
  const ActionEnforcerStatsType* ActionEnforcerStats;
  const IPReputationStatsType* IPReputationStats;
  const PerCountryStatsType* GeoIPCountryStats;
  const AlertThrottlingStatsType* AlertThrottlingStats;
  const MetaDataStatsType* MetaDataStats;
  const ::dorrik::APIInferencerStatsType* APIInferencerStatsType;
  const ExceptionStatsType* ExceptionStats;
  const SensorStatsType* SensorStats;
  const ControlParamGlobalStatsType* ControlParamStats;
  const SessionGlobalStatsType* SessionGlobalStats;
  const StatsBrokenUserAuthType* BrokenUserAuthStats;
  const ::dorrik::ConfigLoadFlags* ConfigLoadFlags;
  const DataplaneWorkerQueueStatsType* DataplaneWorkerQueueStats;
  const DecryptionStatsType* DecryptionStats;
  const LocationCacheStatsType* AuthLocationCacheStats;
  const HTTPListenerStatsType* HTTPListenerStats;
  // ("RatesPerSecond" is written from the process's rates table.)

  void AppendJson(std::string& out) const;
};

struct DebugDataResult {
  std::string text;                         // the JSON; empty on error
  std::optional<EncodedDebugInfo> info;     // none on error
  std::string error;                        // empty on success
};

// A new dump of the live records.
DebugDataResult EncodeDebugData();

// The relay-mode sensor statistics: the subset "TrafficStats", "SaasStats",
// "QueueStats", "SaasQueuStats", "RatesPerSecond", "ListnerStats",
// "ExceptionStats", "SensorStats", under the same keys.
std::string EncodeSnifferSensorDebugData();

// Resets the records that a statistics reset covers: traffic, both
// connectors, queue, ingress and egress filter, personal data, action
// enforcer, IP reputation, alert throttling, metadata, API inferencer,
// exceptions, sensors, control parameters, sessions, broken user
// authentication, decryption, the auth location cache and the HTTP
// listeners' limits. Replaces the merge record and the worker rows. The
// firewall, OpenAPI, listener, country, rates, config-load and transaction
// figures keep their values.
void ClearDebugStats();

}  // namespace dorrik
