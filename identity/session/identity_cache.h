// The identity cache of a session: the value each identity-linked
// parameter had when a transaction of the session last succeeded.
//
// The identity check (identity/smartengine/identity_check.h) reads it to
// see whether a parameter changed within the session, and stores into it
// when a transaction ends with a 2xx response:
//
//   auto got = IdentityCacheRetrieve(session, key);
//   if (got.Commit) ... compare got.Value ...
//   IdentityCacheUpdate(session, key, value, /*dataType=*/3, /*commit=*/true);
//
// Threads: records of one session run on different tasks at once. Every
// read holds the session's IdentityParamCacheLock for reading, every write
// for writing, only for the map operation itself and never together with
// another lock. Values are copied out; nothing refers into the map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "record/param/param_retrieve.h"

namespace dorrik {

struct SessionCacheType;

// One cached value; only committed values count when read.
struct ParamInfoCacheType {
  bool Commit = false;
  ParamInfoType ParamInfo;
  std::string TransactionId;  // always stored empty
};

// The map is born with the session's first store (SessionCacheType's
// IdentityParamCache is null until then) and dies with the session.
struct IdentityParamCacheType {
  std::map<std::string, ParamInfoCacheType, std::less<>> IdentityParams;
};

// What a read finds: no value, 0 and false when the session, its map or
// the key is missing.
struct IdentityCacheEntry {
  std::string Value;
  int8_t DataType = 0;
  bool Commit = false;
};

// Makes the session's map when it has none.
void IdentityCacheCreateSessionEntry(SessionCacheType* session);
IdentityCacheEntry IdentityCacheRetrieve(SessionCacheType* session, std::string_view key);
// Stores {commit, {value, data type}, ""} under `key`, replacing any entry.
void IdentityCacheUpdate(SessionCacheType* session, std::string_view key, std::string_view value, int8_t dataType,
                         bool commit);

// The dump form, {"IdentityParams": {key: {"Commit", "ParamInfo": {"Value",
// "DataType"}, "TransactionId"}}} or {"IdentityParams": null} before the
// first store. Takes the session's lock for reading.
boost::json::object IdentityParamCacheToJson(SessionCacheType& session);

}  // namespace dorrik
