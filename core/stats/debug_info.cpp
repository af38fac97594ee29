/*
 * Writes the live statistics records as one JSON object with a fixed key order, and resets a part
 * of them. EncodeDebugData collects pointers to the records, and AppendJson then hands each to
 * Member, so counters are read during writing and not when the pointers are taken. The sniffer
 * dump writes its smaller set directly, without the struct. ClearDebugStats zeroes records in
 * place, but swaps the merge record and the worker rows for new ones. Dump and reset share no lock
 * here, so a dump taken during a reset can mix old and new figures.
 */
#include "core/stats/debug_info.h"

#include <mutex>

#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/stats/config_load_flags.h"
#include "core/stats/rates.h"

namespace dorrik {
namespace {

// Key writes the key and returns the output string, to which the record appends its value. A null
// record becomes {}, so the key is present either way.
template <class R>
void Member(stats::ObjectWriter& w, std::string_view key, const R* record) {
  std::string& o = w.Key(key);
  if (record) record->AppendJson(o); else o.append("{}");
}

std::mutex g_clear_mu;  // one reset at a time

}  // namespace

// The order of these calls is the order of the keys in the JSON. The rates have no pointer in the
// struct and are written in their place by AppendRatesJson.
void EncodedDebugInfo::AppendJson(std::string& out) const {
  stats::ObjectWriter w(out);
  Member(w, "TrafficStats", TrafficStats);
  Member(w, "SaasStats", SaasStats);
  Member(w, "LogStats", LogStats);
  Member(w, "QueueStats", QueueStats);
  Member(w, "WAFStats", WAFStats);
  Member(w, "IngressFilterStats", IngressFilterStats);
  Member(w, "EgressFilterStats", EgressFilterStats.get());
  Member(w, "PIIGlobalStats", PIIGlobalStats);
  Member(w, "OpenAPIStats", OpenAPIStats);
  Member(w, "SaasQueuStats", SaasQueuStats);
  Member(w, "PIIQueueStats", PIIQueueStats);
  Member(w, "RequestResponseMergeStats", RequestResponseMergeStats);
  AppendRatesJson(w.Key("RatesPerSecond"));
  Member(w, "HeadersRedacted", HeadersRedacted);
  Member(w, "ListnerStats", ListnerStats);
  Member(w, "TransactionDetails", TransactionDetails);
  Member(w, "ActionEnforcerStats", ActionEnforcerStats);
  Member(w, "IPReputationStats", IPReputationStats);
  Member(w, "GeoIPCountryStats", GeoIPCountryStats);
  Member(w, "AlertThrottlingStats", AlertThrottlingStats);
  Member(w, "MetaDataStats", MetaDataStats);
  Member(w, "APIInferencerStatsType", APIInferencerStatsType);
  Member(w, "ExceptionStats", ExceptionStats);
  Member(w, "SensorStats", SensorStats);
  Member(w, "ControlParamStats", ControlParamStats);
  Member(w, "SessionGlobalStats", SessionGlobalStats);
  Member(w, "BrokenUserAuthStats", BrokenUserAuthStats);
  Member(w, "ConfigLoadFlags", ConfigLoadFlags);
  Member(w, "DataplaneWorkerQueueStats", DataplaneWorkerQueueStats);
  Member(w, "DecryptionStats", DecryptionStats);
  Member(w, "AuthLocationCacheStats", AuthLocationCacheStats);
  Member(w, "HTTPListenerStats", HTTPListenerStats);
  w.Close();
}

DebugDataResult EncodeDebugData() {
  // The fields not copied stay zero and so do not show in the JSON. Relaxed stores are enough
  // because no other thread can see the copy yet.
  auto egress = std::make_shared<FilterStatsType>();
  egress->URLSkipped.store(Get(EgressFilterStats.URLSkipped), std::memory_order_relaxed);
  egress->BytesSkipped.store(Get(EgressFilterStats.BytesSkipped), std::memory_order_relaxed);

  // The initializers must keep the declaration order of the struct. A pointer left out would be
  // null and its record would show as {}. The merge and config-load pointers name the records
  // current at this moment, not later replacements.
  EncodedDebugInfo info{
      .TrafficStats = &TrafficStats,
      .SaasStats = &SaasStats,
      .LogStats = &LogStats,
      .QueueStats = &QueueStats,
      .WAFStats = &WAFStats,
      .IngressFilterStats = &IngressFilterStats,
      .EgressFilterStats = std::move(egress),
      .PIIGlobalStats = &PIIGlobalStats,
      .OpenAPIStats = &OpenAPIStats,
      .SaasQueuStats = SaasConnectorQueue(),
      .PIIQueueStats = PIIConnectorQueue(),
      .RequestResponseMergeStats = &RequestResponseMergeStats(),
      .HeadersRedacted = &HeadersRedactedStats,
      .ListnerStats = &ListnerStats,
      .TransactionDetails = &TransactionDetails,
      .ActionEnforcerStats = &ActionEnforcerStats,
      .IPReputationStats = &IPReputationStats,
      .GeoIPCountryStats = &GeoIPCountryStats,
      .AlertThrottlingStats = &AlertThrottlingStats,
      .MetaDataStats = &MetaDataStats,
      .APIInferencerStatsType = &APIInferencerStats,
      .ExceptionStats = &ExceptionStats,
      .SensorStats = &SensorStats,
      .ControlParamStats = &ControlParamStats,
      .SessionGlobalStats = &SessionGlobalStats,
      .BrokenUserAuthStats = &BrokenUserAuthStats,
      .ConfigLoadFlags = &CurrentConfigLoadFlags(),
      .DataplaneWorkerQueueStats = &DataplaneWorkerQueueStats,
      .DecryptionStats = &DecryptionStats,
      .AuthLocationCacheStats = &AuthLocationCacheStats,
      .HTTPListenerStats = &HTTPListenerStats,
  };
  DebugDataResult r;
  try {
    // Inside the try because reserving can throw as well. The figure is a starting size and not a
    // limit.
    r.text.reserve(8192);
    info.AppendJson(r.text);
  } catch (const std::exception& e) {
    // Only an allocation failure can get here.
    LError(nullptr, "marshaling error during json encoding: ", e.what());
    // Drops a half-written object, so a caller never gets text together with an error.
    r.text.clear();
    r.error = e.what();
    return r;
  }
  // Moved only after the text is written. Apart from the egress copy it still points at live
  // records, so writing it again later can give other numbers than text.
  r.info = std::move(info);
  return r;
}

// Unlike EncodeDebugData this has no try block, so an allocation failure reaches the caller.
std::string EncodeSnifferSensorDebugData() {
  std::string out;
  stats::ObjectWriter w(out);
  Member(w, "TrafficStats", &TrafficStats);
  Member(w, "SaasStats", &SaasStats);
  Member(w, "QueueStats", &QueueStats);
  Member(w, "SaasQueuStats", static_cast<const t_queue*>(SaasConnectorQueue()));
  AppendRatesJson(w.Key("RatesPerSecond"));
  Member(w, "ListnerStats", &ListnerStats);
  Member(w, "ExceptionStats", &ExceptionStats);
  Member(w, "SensorStats", &SensorStats);
  w.Close();
  return out;
}

void ClearDebugStats() {
  LTrace(nullptr, "Clearing stats");
  // Keeps two resets from interleaving, above all in the two replacements at the end.
  std::lock_guard g(g_clear_mu);
  TrafficStats.Clear();
  SaasStats.Clear();
  LogStats.Clear();
  QueueStats.Clear();
  IngressFilterStats.Clear();
  // Clears the live record in full, including the fields that the dump does not show.
  EgressFilterStats.Clear();
  PIIGlobalStats.Clear();
  ActionEnforcerStats.Clear();
  IPReputationStats.Clear();
  AlertThrottlingStats.Clear();
  MetaDataStats.Clear();
  APIInferencerStats.Clear();
  ExceptionStats.Clear();
  SensorStats.Clear();
  ControlParamStats.Clear();
  SessionGlobalStats.Clear();
  BrokenUserAuthStats.Clear();
  DecryptionStats.Clear();
  AuthLocationCacheStats.Clear();
  HTTPListenerStats.Clear();
  // Swapped as a whole: a writer that already holds the old record keeps counting there, and those
  // late counts do not appear in the new one.
  stats_detail::g_merge_stats.Replace();
  // The number of workers is kept: three rows come back as three empty rows.
  DataplaneWorkerQueueStats.ReplaceRows();
}

}  // namespace dorrik
