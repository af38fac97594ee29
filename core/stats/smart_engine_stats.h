// The smart engine's counters beside the identity check's (which stand
// with the other records in stats_records.h): the response-size check and
// the IDOR pollution checks.
#pragma once

#include "core/stats/stats_record.h"

namespace dorrik {

// The response-size check ("dp-identityrcstats" shows them under
// "ResponseControlling").
#define DORRIK_STATS_RESPONSE_CONTROLLING_FIELDS(F, K, U) \
  F(NoParams) \
  F(RetrieveDataSuccess) \
  F(NonInteger) \
  F(AlertRaised) \
  F(WhitelistedSkip)

DORRIK_STATS_RECORD(StatsResponseControllingParamType, DORRIK_STATS_RESPONSE_CONTROLLING_FIELDS)

// The query and JSON pollution checks ("dp-debugdump" shows them under
// "JSONPollutionGlobalStatsType").
#define DORRIK_JSON_POLLUTION_GLOBAL_STATS_FIELDS(F, K, U) \
  K(InvalidJsonBodyAlert, "InvalidJsonBodyalert") \
  F(InvalidQueryAlert) \
  F(InvokedJSON) \
  F(InvokedQuery) \
  F(UnableTOCheckJSONAlert) \
  F(QueryNotCheckedWhitelisted) \
  F(BodyNotCheckedWhitelisted) \
  F(APIIDORWhitelisted)

DORRIK_STATS_RECORD(JSONPollutionGlobalStatsType, DORRIK_JSON_POLLUTION_GLOBAL_STATS_FIELDS)

inline StatsResponseControllingParamType ResponseControllingStats;  // the smart engine's response-size check
inline JSONPollutionGlobalStatsType JSONPollutionGlobalStats;       // the smart engine's pollution checks

}  // namespace dorrik
