// Finding a record's session key and auth token.
//
// An application's session policy lists, per API, where each metadata name
// ("session_key", "auth_session_key") can be found on the request and on
// the response side. The resolution reads those locations through the
// metadata library (identity/metadata_services.h), parses what it finds as
// a token, learns the locations that gave one so that later records of the
// same API read those first, and hashes the winner (session_key.h) before
// it looks the session up. A request without a session id can fall back to
// its client address when the application asks for it ("XFFIPSessionID").
//
//   SessionKeyAndEntry s = _sessionGetSessionCache(tc, rec, cfg);
//   if (s.key.empty()) ...                 // no session for this record
//   if (!s.entry) ... sessionCreateCache   // a new session
//
// Every finding is noted in the record's session metadata: where the key
// came from ("session_key_source", "session_key_type"), a parse error, a
// re-derived key, a collision. Raw identifiers and tokens never reach a
// log line; "Session id is: " prints the hashed key.
//
// Runs on the task that holds the record, under its transaction's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/metadata_services.h"
#include "identity/session/session_cache.h"
#include "identity/session/session_config.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

struct TransactionContext;

// One location search: the winning value and location, its token format
// and the parse error. `location` points into `learned` or into the
// policy object the search was given, and lives as long as they do.
struct SessionLocationResult {
  bool found = false;
  std::string value;
  const MetaDataType* location = nullptr;
  LearnedLocations learned;  // keeps a learned winner alive
  MetaDataTokenFormatType format;
  std::optional<std::string> error;
};

// The token searched for `name` at the locations learned for the record's
// application and API, on the request side (header, query, path, body) or
// the response side (header, body). Only "session_key" and
// "auth_session_key" have learned locations; other names find nothing.
// Counts SessionKeyHit or SessionKeyMiss.
SessionLocationResult sessionGetCachedLocation(NormalizedMsgInfo& rec, std::string_view name,
                                               const SessionPerAppConfigType& cfg, bool request_side);

// The token searched for `name` at `locations`, in order. Every location
// that gives a token is learned (up to the cache's limit); the first one is
// the result. Without a winner the result carries the format and error of
// the last parse.
SessionLocationResult _sessionExtractSessionID(NormalizedMsgInfo& rec, std::string_view name,
                                               const std::vector<MetaDataType>& locations,
                                               const SessionPerAppConfigType& cfg);

struct SessionExtractResult {
  std::string value;  // raw, not hashed
  // The configured locations last looked up (never null).
  const std::vector<MetaDataType>* locations = nullptr;
  // A location was known on a searched side: learned with a token, or
  // configured.
  bool configured = false;
  std::optional<std::string> error;
};

// The auth token of `name`: the response side first (learned, then
// configured locations), then the request side. Notes `name` + "_source"
// and `name` + "_type" for the winner.
SessionExtractResult sessionExtractSessionID(NormalizedMsgInfo& rec, std::string_view name,
                                             const SessionPerAppConfigType& cfg);

struct SessionKeyAndEntry {
  std::string key;  // hashed; empty when none
  SessionPtr entry;
};

// The hashed session key of one side and its cache entry (looked up,
// touched). On the request side the client address stands in when no id
// is found and the application has "XFFIPSessionID". A key that meets an
// entry it does not name is a collision: noted, and no session.
SessionKeyAndEntry _sessionGetSessionRequestResponse(NormalizedMsgInfo& rec, bool request_side, bool exact_only,
                                                     const SessionPerAppConfigType& cfg);

// A response's own session id (exact or wildcard API locations only)
// becomes a child key of `current`: the answer is the new key with the
// session's entry (none when `current` left the cache). Without one, the
// answer is `current` with the entry of the transaction's request record,
// or the cache's entry of `current`.
SessionKeyAndEntry _sessionGetSessionRederive(TransactionContext* tc, NormalizedMsgInfo& rec,
                                              std::string_view current, const SessionPerAppConfigType& cfg);

// The record's session key and entry: from the transaction's request
// record, then the record's request, then its response (re-deriving a
// known key, or resolving the response side).
SessionKeyAndEntry _sessionGetSessionCache(TransactionContext* tc, NormalizedMsgInfo& rec,
                                           const SessionPerAppConfigType& cfg);

// The name of a token format for "_type" notes ("bearer.jwt", "custom").
std::string SessionTokenTypeName(MetaDataTokenFormatType format);
// A location's display name for "_source" notes.
std::string SessionLocationName(const MetaDataType* loc);

}  // namespace dorrik
