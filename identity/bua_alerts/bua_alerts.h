// The BrokenUserAuthAlerts row (19, phase p1b): turns the finding that the
// BrokenUserAuth row noted on a request ("BUAEvent") into an alert once the
// response code is known. It runs after the final decision, on merged
// records (and, with "bua-raise-on-unmerged-req", on requests that never
// met their response), without a transaction context. On a failure
// response (codes 301 to 599) a finding is passed over unless the policy
// asks for alerts on failure responses too.
//
// The row has no policy of its own: it reads the BrokenUserAuth row's
// record for the application (bua_policy.h) at the time it runs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "identity/bua/bua_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;

// The module's init slot: nothing to do.
bool BrokenUserAuthAlertsInitFunc();

// The data-handler slot of the second phase.
ModuleReturn BrokenUserAuthAlertsDataHandler(NormalizedMsgInfo& rec, const BrokenUserAuthOptions& options);

// Raises the alert of the record's first finding; answers the policy's
// action, or Ignore when nothing is raised.
ModuleAction ProcessBUAEvents(NormalizedMsgInfo& rec, const BrokenUserAuthConfigType& cfg, std::string_view api);

// Builds, appends and counts one alert.
void raiseBUAAlert(NormalizedMsgInfo& rec, std::string_view name, std::string_view details,
                   std::string_view summary, std::string_view severity, uint64_t rule_id, ModuleAction action);

// The auth token's location for display ("Request.Header.Authorization"),
// or empty.
std::string getAuthSessionKeySource(const NormalizedMsgInfo& rec);

// Unix seconds as RFC 3339 in UTC with whole seconds and "Z"
// ("2020-01-01T00:00:00Z").
std::string UTCSecondsText(int64_t unix_seconds);

// The row's slots (init, data, timer, dump); `settings` is asked once, by
// the init slot.
ModuleSlots BrokenUserAuthAlertsModuleSlots(std::function<BrokenUserAuthOptions()> settings);

}  // namespace dorrik
