/*
 * Shows and clears the personal-data rule caches for each application of the policy in force. The
 * handlers share one list of applications and take them one at a time, locking a cache or its
 * statistics only while turning them into JSON. The reply is sent after the last lock is gone.
 */
#include "commands/pii_commands.h"

#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>

#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "personaldata/pii/pii_cache.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;
using http::Request;
using http::Response;

// The applications of the policy in force; "global" and
// "app_domain_config" are not applications.
std::vector<std::string> Applications() {
  std::vector<std::string> apps;
  for (auto& name : GetPolicyAppList())
    if (name != "global" && name != "app_domain_config") apps.push_back(std::move(name));
  return apps;
}

// Clears application by application, so caches of names that have left the policy are not reached
// from here.
void PIICacheClear(const Request&, Response& rs) {
  for (const std::string& app : Applications()) {
    LInfo(nullptr, "Clearing PII cache for app:", app);
    piiClearAllCache(app);
  }
  ReplyMessage(rs, 200, "Cache Cleared");
}

void PIICacheShow(const Request& rq, Response& rs) {
  // An empty or missing "api" selects the whole table of each application.
  const std::string key = restAPIGetArg(rq, "api");
  json::object out;
  for (const std::string& app : Applications()) {
    LTrace(nullptr, "app:", app, " api:", key);
    PIIAppCacheType c = PIIGetCacheStatic(app);
    const piiAPICacheType& cache = *c.piiAPICacheStatic;
    // Covers the look-up and the conversion, since both read the shared table. It is declared
    // after c and thus released before c goes away, and it ends with each round, so two
    // applications are not locked together.
    std::shared_lock g(cache.Lock);
    if (!key.empty()) {
      auto it = cache.ApiTable.find(key);
      // An API that is not cached gives null, so every application still has an entry in the
      // reply.
      json::value entry = it == cache.ApiTable.end() ? json::value(nullptr) : PIIEntityPairToJson(it->second);
      out[app] = json::object{{"API", key}, {"PII Static Cache", std::move(entry)}};
    } else {
      out[app] = json::object{
          {"PII Static Cache ------------------------------------------------", PIIApiTableToJson(cache)}};
    }
  }
  ReplyJson(rs, 200, json::serialize(out));
}

void PIICacheStats(const Request&, Response& rs) {
  json::object out;
  for (const std::string& app : Applications()) {
    PIIAppCacheType c = PIIGetCacheStatic(app);
    // The statistics have a lock of their own, separate from that of the rule cache.
    std::shared_lock g(c.piiCacheStats->Lock);
    out[app] = json::object{{"pii cache stats", PIICacheStatsToJson(*c.piiCacheStats)}};
  }
  ReplyJson(rs, 200, json::serialize(out));
}

}  // namespace

void RegisterPIICommands() {
  RegisterCommand("dp-piicacheclear", PIICacheClear);
  RegisterCommand("dp-piicacheshow", PIICacheShow);
  RegisterCommand("dp-piicachestats", PIICacheStats);
}

}  // namespace dorrik::commands
