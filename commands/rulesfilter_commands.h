// Operator commands of the rules filter's URI router: the dump of the
// router in force and two self-tests on private routers.
#pragma once

#include <cstdint>

#include "core/http/message.h"

namespace dorrik::commands {

// "dp-dump-rulesfilter-urirouter": the router of the rule set in force.
void dumpRulesFilterURIRouter(const http::Request& rq, http::Response& rs);
// "dp-test-rulesfilter": fifteen fixed routes, each looked up once; every
// row logs "PASSED: ..." (info) or "FAILED: ..." (error).
void TestRulesFilter(const http::Request& rq, http::Response& rs);
// "dp-test-rulesfilter-uri-router-performance": nested prefixes, then a
// timed loop of "iterations" lookups (default 1000000, at most
// kMaxRouterTestIterations so that one request cannot hold a core for hours).
void TestComplexWildcardPathsAPI(const http::Request& rq, http::Response& rs);

inline constexpr int64_t kDefaultRouterTestIterations = 1000000;
inline constexpr int64_t kMaxRouterTestIterations = 100000000;

// The loop count from the "iterations" query parameter as above.
int64_t RouterTestIterations(const http::Request& rq);

void RegisterRulesFilterCommands();

}  // namespace dorrik::commands
