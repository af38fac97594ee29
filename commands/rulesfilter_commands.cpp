/*
 * Answers three operator commands about URI routing. One renders the router of the active rule set
 * as JSON; the other two fill a local router with fixed routes, look up fixed paths and compare
 * the winners with the expected application and action. One self-test reports through the log, the
 * other in its JSON reply, which also carries lookup timings.
 */
#include "commands/rulesfilter_commands.h"

#include <charconv>
#include <chrono>
#include <string>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "pipeline/rulesfilter/rules_filter.h"
#include "pipeline/rulesfilter/uri_router.h"

namespace dorrik::commands {
namespace {

struct RouteCase {
  const char* pattern;
  const char* app;
  int action;
  const char* uri;
};

constexpr RouteCase kRouteCases[] = {
    {"/test/cf", "testApp3", 5, "/test/cf"},
    {"/test/cf/", "testApp4", 3, "/test/cf/"},
    {"/test/cf/test1", "testApp7", 3, "/test/cf/test1"},
    {"/test/cf/test1/", "testApp8", 5, "/test/cf/test1/"},
    {"/test/cf/test2", "testApp11", 5, "/test/cf/test2"},
    {"/test/cf/test2/", "testApp14", 5, "/test/cf/test2/"},
    {"/*", "testApp1", 4, "/anything"},
    {"/te*", "testApp2", 4, "/test"},
    {"/test/cf*", "testApp5", 5, "/test/cf-extra"},
    {"/test/cf/*", "testApp6", 4, "/test/cf/anything"},
    {"/test/cf/test1*", "testApp9", 4, "/test/cf/test1-extra"},
    {"/test/cf/test1/*", "testApp10", 3, "/test/cf/test1/anything"},
    {"/test/cf/test2*", "testApp12", 4, "/test/cf/test2-extra"},
    {"/test/cf/test2/*", "testApp13", 3, "/test/cf/test2/anything"},
    {"/test1/test2/test3*", "testApp15", 4, "/test1/test2/test3-extra"},
};

// Each path fits all five prefixes added in TestComplexWildcardPathsAPI, so only a router that
// prefers the longest prefix reports transactionApp throughout.
constexpr const char* kNestedPaths[] = {
    "/api/v1/customers/accounts/transactions/123456",
    "/api/v1/customers/accounts/transactions/recent",
    "/api/v1/customers/accounts/transactions/details?id=789",
    "/api/v1/customers/accounts/transactions/export/csv",
    "/api/v1/customers/accounts/transactions/batch/process",
};

}  // namespace

void dumpRulesFilterURIRouter(const http::Request&, http::Response& rs) {
  // The local pointer keeps this set alive until the dump is written, even if a newer set becomes
  // active meanwhile.
  std::shared_ptr<const ruleFilterSet> set = ActiveRuleFilterSet();
  if (!set || !set->URIRouter) {
    ReplyMessage(rs, 200, "URI Router is not initialized");
    return;
  }
  ReplyJson(rs, 200, URIRouterDumpJson(*set->URIRouter));
}

void TestRulesFilter(const http::Request&, http::Response& rs) {
  URIRouter router;
  // All rows go in before the first lookup, so that each uri is matched against the complete
  // table.
  for (const auto& c : kRouteCases) router.AddRoute(c.pattern, c.app, static_cast<ModuleAction>(c.action), nullptr);
  for (const auto& c : kRouteCases) {
    RouteMatch m = router.Match(c.uri);
    const int got = static_cast<int>(m.action);
    if (m.application == c.app && got == c.action) {
      LInfof(nullptr, "PASSED: Pattern: %s, Test URI: %s, App: %s, Action: %d, Rule: %+v", c.pattern, c.uri,
             m.application, got, "<nil>");
    } else {
      LErrorf(nullptr,
              "FAILED: Pattern: %s, Test URI: %s, Expected App: %s, Got App: %s, Expected Action: %d, Got Action: %d, "
              "Rule: %+v",
              c.pattern, c.uri, c.app, m.application, c.action, got, "<nil>");
    }
  }
  // The reply is the same whether rows passed or failed; the outcome is in the log alone.
  ReplyMessage(rs, 200, "Test rules filter completed");
}

int64_t RouterTestIterations(const http::Request& rq) {
  auto text = rq.QueryValue("iterations");
  if (!text) return kDefaultRouterTestIterations;
  std::string_view s = *text;
  // std::from_chars accepts no leading plus sign, so one is dropped here and +7 reads as 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number of at least 1: 1.5 stops at the dot and falls back to the
  // default, as do 0 and -3.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || n < 1) {
    // A number too large to read is still a request for very many.
    if (ec == std::errc::result_out_of_range && end == s.data() + s.size() && s.front() != '-') {
      // On overflow std::from_chars still moves its end past the digits, so a long run of digits
      // gets here, while trailing letters or a minus sign lead to the default.
      return kMaxRouterTestIterations;
    }
    return kDefaultRouterTestIterations;
  }
  return std::min(n, kMaxRouterTestIterations);
}

void TestComplexWildcardPathsAPI(const http::Request& rq, http::Response& rs) {
  URIRouter router;
  router.AddRoute("/api/v1/customers/accounts/transactions/*", "transactionApp", ModuleAction::Log, nullptr);
  router.AddRoute("/api/v1/customers/accounts/*", "accountsApp", ModuleAction::Block, nullptr);
  router.AddRoute("/api/v1/customers/*", "customersApp", ModuleAction::Ignore, nullptr);
  router.AddRoute("/api/v1/*", "apiV1App", ModuleAction::Log, nullptr);
  router.AddRoute("/api/*", "apiApp", ModuleAction::Block, nullptr);

  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("pathResults");
  w.BeginArray();
  for (const char* path : kNestedPaths) {
    RouteMatch m = router.Match(path);
    w.BeginObject();
    w.Member("path", path);
    w.Member("app", m.application);
    w.Member("action", static_cast<int>(m.action));
    w.Member("match", m.application == "transactionApp" && m.action == ModuleAction::Log);
    w.EndObject();
  }
  w.EndArray();

  const int64_t iterations = RouterTestIterations(rq);
  constexpr size_t kPaths = std::size(kNestedPaths);
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  // Summing the name lengths uses every lookup result. The index cycles through the five paths: i
  // = 5 gives path 0 again.
  for (int64_t i = 0; i < iterations; ++i) found += router.Match(kNestedPaths[i % kPaths]).application.size();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Keeps the loop from being dropped as dead code.
  static std::atomic<size_t> sink;
  sink.store(found, std::memory_order_relaxed);

  // The floor of one nanosecond keeps the rate below from dividing by zero when both clock
  // readings are equal.
  const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 1e-9);
  w.Member("iterations", static_cast<long long>(iterations));
  w.Member("durationMs", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  w.Member("durationSeconds", seconds);
  w.Member("lookupsPerSecond", static_cast<double>(iterations) / seconds);
  w.EndObject();
  ReplyJson(rs, 200, std::move(out));
}

void RegisterRulesFilterCommands() {
  RegisterCommand("dp-dump-rulesfilter-urirouter", dumpRulesFilterURIRouter);
  RegisterCommand("dp-test-rulesfilter", TestRulesFilter);
  RegisterCommand("dp-test-rulesfilter-uri-router-performance", TestComplexWildcardPathsAPI);
}

}  // namespace dorrik::commands
