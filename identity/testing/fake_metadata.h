// A metadata library for the session module's tests and benchmarks: values
// by sub-location, tokens parsed by prefix, users by name, learned-location
// caches in memory, and a record of what was listed for redaction.
//
//   FakeMetaData meta;              // installed until it goes out of scope
//   meta.values["X-Session"] = "s1";
//   meta.users["user_id"] = "alice";
//
// Tokens: "bad:..." fails to parse (no value), "jwt:..." is a bearer JWT,
// "empty:..." parses to no value, anything else is a raw token.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "identity/metadata_services.h"
#include "record/normalized_msg_info.h"

namespace dorrik::testing {

// The constructor installs functions that point back into this object and the destructor restores
// the services found before. Instances must therefore end in the reverse order of their creation,
// and no thread may still call the services when one ends. Only the caches take a lock; the maps,
// lists and counters are plain members.
class FakeMetaData {
 public:
  // One in-memory learned-location cache with the real one's rules: API ids
  // 1 to 16,000,000, no two of one kind and sub-location, at most `cap`.
  struct Cache {
    std::mutex mu;
    // Keyed by application and API id. The lists are const and are replaced as a whole, so a list
    // handed out by `Get` does not change under its reader.
    std::map<std::pair<std::string, uint64_t>, std::shared_ptr<const std::vector<MetaDataType>>> lists;
    // Read on each `Set`, so a test can change it at any time before the call it should affect.
    size_t cap = 3;

    // The returned functions hold a pointer to this cache, which must outlive them and stay in
    // place.
    LocationCacheServices Services() {
      LocationCacheServices s;
      s.ClearApp = [this](std::string_view app) {
        std::lock_guard g(mu);
        std::erase_if(lists, [&](const auto& e) { return e.first.first == app; });
      };
      s.Size = [this] {
        std::lock_guard g(mu);
        // Counts locations, not APIs: one list of 3 and one of 1 give 4.
        size_t n = 0;
        for (const auto& [k, l] : lists) n += l->size();
        return n;
      };
      s.Get = [this](std::string_view app, uint64_t id) -> LearnedLocations {
        // Both ends are valid ids: 1 and 16,000,000 pass, while 0 and 16,000,001 yield null.
        if (id < 1 || id > 16'000'000) return nullptr;
        std::lock_guard g(mu);
        auto it = lists.find({std::string(app), id});
        // An empty list is reported as null too, so the caller has one case to test for nothing
        // learned.
        return it == lists.end() || it->second->empty() ? nullptr : it->second;
      };
      s.Set = [this](std::string_view app, uint64_t id, const MetaDataType& loc) {
        if (id < 1 || id > 16'000'000) return;
        std::lock_guard g(mu);
        auto& l = lists[{std::string(app), id}];
        // Works on a copy and swaps it in at the end. Appending to the stored list would alter it
        // for callers that already hold it.
        auto next = l ? std::make_shared<std::vector<MetaDataType>>(*l) : std::make_shared<std::vector<MetaDataType>>();
        // `JWTKey` and `Redact` are not compared, so a location that differs only in those counts
        // as known and the first one stays.
        for (const auto& m : *next)
          if (m.Loc == loc.Loc && m.SubLocation == loc.SubLocation) return;
        // A full list keeps its oldest entries. With a cap of 3, the fourth distinct location is
        // dropped without notice.
        if (next->size() >= cap) return;
        next->push_back(loc);
        l = std::move(next);
      };
      return s;
    }
    // Returns the sub-locations in the order they were learned. The lookup uses `find`, so asking
    // about an unknown API does not create an entry.
    std::vector<std::string> Learned(const std::string& app, uint64_t id) {
      std::lock_guard g(mu);
      std::vector<std::string> out;
      if (auto it = lists.find({app, id}); it != lists.end())
        for (const auto& m : *it->second) out.push_back(m.SubLocation);
      return out;
    }
  };

  std::map<std::string, std::string, std::less<>> values;  // sub-location -> value
  std::map<std::string, std::string, std::less<>> users;   // "user_id"/"user_role" -> value
  std::map<std::string, std::string, std::less<>> claims;  // claim name -> value
  std::vector<std::string> redacted;                       // sub-locations listed
  std::vector<std::string> reads;                          // sub-locations read
  int overrides = 0;                                       // OverrideResponseCode calls
  // Counts failed lookups as well as successful ones.
  int user_lookups = 0;
  Cache authSessionKey, sessionKey, userId, userRole;

  FakeMetaData() {
    // Must run before the new services are installed, or the destructor would put back this
    // object's own functions.
    previous_ = GetMetaDataServices();
    MetaDataServices s;
    // The read is recorded before the lookup, so misses show up in `reads` too. Values are found
    // by sub-location alone: a header and a query parameter both named "id" share one value.
    s._getMetaDataFromLocation = [this](const NormalizedMsgInfo&, const MetaDataType& loc) {
      reads.push_back(loc.SubLocation);
      auto it = values.find(loc.SubLocation);
      return it == values.end() ? std::string() : it->second;
    };
    s.metaDataParseGetAndCacheToken = [](NormalizedMsgInfo& rec, std::string_view v, std::string_view key,
                                         const MetaDataType& loc) {
      MetaDataTokenResult r;
      if (v.starts_with("bad:")) {
        r.error = "token is malformed";
        return r;
      }
      if (v.starts_with("empty:")) return r;
      // Leaves a parsed token on the record, as later claim lookups would expect one, under the
      // location's name, such as "Request.Header.X-Auth".
      if (v.starts_with("jwt:")) {
        r.scheme = MetaDataTokenSchemeType::bearer;
        r.type = MetaDataTokenType::jwt;
        auto t = std::make_shared<TokenDataType>();
        t->Present = true;
        t->Type = MetaDataTokenType::jwt;
        t->TokenParsed = "{}";
        t->KeyNames.emplace_back(key);
        rec.TokenData[Name(&loc)] = t;
      }
      // The prefix stays part of the value: "jwt:abc" comes back as "jwt:abc". A raw token gets
      // here with the default scheme and type.
      r.value = std::string(v);
      return r;
    };
    // Lists a location only when it asks for redaction. A null location is ignored, and repeated
    // calls add repeated entries.
    s.metaDataUpdateRedactionList = [this](NormalizedMsgInfo&, const MetaDataType* loc, MetaDataTokenSchemeType,
                                           MetaDataTokenType, std::string_view) {
      if (loc && loc->Redact) redacted.push_back(loc->SubLocation);
    };
    // The location and the record play no part: claims come from the test's map, and an unknown
    // one gives an empty value.
    s.metaDataGetTokenFieldValue = [this](const NormalizedMsgInfo&, std::string_view claim, const MetaDataType&) {
      auto it = claims.find(claim);
      return MetaDataClaimResult{it == claims.end() ? std::string() : it->second, {}};
    };
    s.metaDataGetUserInfo = [this](NormalizedMsgInfo& rec, std::string_view key, const SessionPerAppConfigType&,
                                   const MetaDataValueValidator& valid) {
      ++user_lookups;
      MetaDataUserInfoResult r;
      auto it = users.find(key);
      // An absent user and one refused by the validator end in the same error. The validator may
      // be empty, in which case any value found is accepted.
      if (it == users.end() || (valid && !valid(it->second))) {
        r.error = "Not found";
        return r;
      }
      r.value = it->second;
      r.snippet = "snip-" + it->second;
      MetaDataType loc;
      loc.Loc = MetaDataLocation::RequestHeader;
      loc.SubLocation = "X-User";
      r.location = loc;
      // Notes on the record where the value came from: a lookup of "user_id" writes
      // "user_id_source" with "Request.Header.X-User".
      NormalizeUpdateMetaData(rec, std::string(key) + "_source", Name(&loc));
      return r;
    };
    s.IsValidUserId = [](std::string_view v) { return !v.empty() && v != "0"; };
    s.OverrideResponseCode = [this](NormalizedMsgInfo&, const SessionPerAppConfigType&) { ++overrides; };
    s.metaDataLocationTypeToString = &Name;
    s._metaDataTokenFormatToString = [](MetaDataTokenFormatType f) -> std::string {
      const bool bearer = f.Scheme == MetaDataTokenSchemeType::bearer;
      const bool jwt = f.Type == MetaDataTokenType::jwt;
      if (bearer && jwt) return "bearer.jwt";
      if (bearer) return "bearer";
      if (jwt) return "jwt";
      return "custom";
    };
    // The four caches are separate, so a location learned for one kind does not count towards
    // another's cap or duplicates.
    s.authSessionKeyCache = authSessionKey.Services();
    s.sessionKeyCache = sessionKey.Services();
    s.userIdCache = userId.Services();
    s.userRoleCache = userRole.Services();
    // Installed last, once the set of functions is complete.
    SetMetaDataServices(std::move(s));
  }
  ~FakeMetaData() { SetMetaDataServices(previous_); }
  // A copy would restore the earlier services a second time, and the installed functions would
  // still point to the first object.
  FakeMetaData(const FakeMetaData&) = delete;
  FakeMetaData& operator=(const FakeMetaData&) = delete;

  static std::string Name(const MetaDataType* loc) {
    if (!loc) return "Invalid Location";
    // Indexed by the enumerator's number, so the names must follow the order of `MetaDataLocation`
    // and cover each of its values.
    static const char* const kinds[] = {"Unknown.Location", "Request.Header", "Request.URI",     "Request.Query",
                                        "Request.Path",     "Request.Body",   "Response.Header", "Response.Body",
                                        "Upstream.IP",      "Composite"};
    std::string s = kinds[static_cast<int>(loc->Loc)];
    if (!loc->SubLocation.empty()) s += "." + loc->SubLocation;
    // The token key is added only after a sub-location: "Authorization" with key "sub" gives
    // "Request.Header.Authorization.sub".
    if (!loc->SubLocation.empty() && !loc->JWTKey.empty()) s += "." + loc->JWTKey;
    return s;
  }

 private:
  MetaDataServices previous_;
};

// Builds a location without a `JWTKey`. Pass `redact` as true when the test expects it in
// `redacted`.
inline MetaDataType Loc(MetaDataLocation kind, std::string sub, bool redact = false) {
  MetaDataType m;
  m.Loc = kind;
  m.SubLocation = std::move(sub);
  m.Redact = redact;
  return m;
}

}  // namespace dorrik::testing
