// The smart engine's operator views: "dp-identityrcstats" with the
// identity and response-size counters, and the pollution counters that
// "dp-debugdump" shows under "JSONPollutionGlobalStatsType".
#pragma once

#include <string>

namespace dorrik::commands {

// {"PerAPIIdentity": {...}, "ResponseControlling": {...}}: every counter
// by its field name, except that "WhitelistedSkip", "PolicyVersion" and
// "IdentityParamsIgnoredCfgChange" of the identity check and
// "WhitelistedSkip" of the response-size check are left out when zero.
std::string IdentityRCStatsJson();

// Registers "dp-identityrcstats" and the "dp-debugdump" member.
void RegisterSmartEngineCommands();

}  // namespace dorrik::commands
