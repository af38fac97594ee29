/*
 * Keeps a map of identity parameters inside each session, guarded by the session's
 * IdentityParamCacheLock. Updates create the map on first use and then replace an entry under the
 * exclusive lock, while lookups and the JSON dump share the lock. A null session or a missing map
 * gives an empty entry on lookup.
 */
#include "identity/session/identity_cache.h"

#include <mutex>
#include <shared_mutex>

#include "core/log/log.h"
#include "identity/session/session_cache.h"

namespace dorrik {
namespace json = boost::json;

void IdentityCacheCreateSessionEntry(SessionCacheType* session) {
  if (!session) {
    LError(nullptr, "IdentityCacheCreateSessionEntry: Session cache cannot be null");
    return;
  }
  std::unique_lock g(session->IdentityParamCacheLock);
  // Tested under the exclusive lock, so two concurrent callers cannot each install a map and lose
  // the other's entries.
  if (!session->IdentityParamCache) session->IdentityParamCache = std::make_shared<IdentityParamCacheType>();
}

IdentityCacheEntry IdentityCacheRetrieve(SessionCacheType* session, std::string_view key) {
  if (!session) return {};
  std::shared_lock g(session->IdentityParamCacheLock);
  if (!session->IdentityParamCache) return {};
  const auto& map = session->IdentityParamCache->IdentityParams;
  auto it = map.find(key);
  if (it == map.end()) return {};
  return {it->second.ParamInfo.Value, it->second.ParamInfo.DataType, it->second.Commit};
}

void IdentityCacheUpdate(SessionCacheType* session, std::string_view key, std::string_view value, int8_t dataType,
                         bool commit) {
  LTrace(nullptr, "IdentityCacheUpdate: ", key, " with value: {", value, " ", static_cast<int>(dataType),
         "} commit: ", commit);
  if (!session) return;
  // Called before the lock below is taken, because it locks the same IdentityParamCacheLock
  // itself.
  IdentityCacheCreateSessionEntry(session);
  LTrace(nullptr, "IdentityCacheUpdate: session found .. updating the identity cache");
  // Built before locking to keep the string copy outside the critical section. It replaces the old
  // entry whole, so an earlier TransactionId is not carried over.
  ParamInfoCacheType entry{commit, ParamInfoType{std::string(value), dataType}, std::string()};
  std::unique_lock g(session->IdentityParamCacheLock);
  auto& map = session->IdentityParamCache->IdentityParams;
  auto it = map.find(key);
  if (it == map.end()) map.emplace(std::string(key), std::move(entry));
  else it->second = std::move(entry);
}

json::object IdentityParamCacheToJson(SessionCacheType& session) {
  std::shared_lock g(session.IdentityParamCacheLock);
  // JSON null marks a map that was never created; a created but empty one gives {}.
  if (!session.IdentityParamCache) return {{"IdentityParams", nullptr}};
  json::object params;
  for (const auto& [key, e] : session.IdentityParamCache->IdentityParams) {
    params[key] = json::object{
        {"Commit", e.Commit},
        {"ParamInfo", json::object{{"Value", e.ParamInfo.Value}, {"DataType", e.ParamInfo.DataType}}},
        {"TransactionId", e.TransactionId}};
  }
  return {{"IdentityParams", std::move(params)}};
}

}  // namespace dorrik
