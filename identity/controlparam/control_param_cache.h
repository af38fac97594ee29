// A session's control-parameter cache: for each controlling API, the
// values each of its controlling parameters taught the session, learned
// from the API's successful responses.
//
// It hangs on the session entry (`SessionCacheType::ControlParams`), under
// the entry's `ControlParamCacheLock`: learning holds the write side for
// the whole read-modify-write of one parameter; a check holds the read side
// only to copy one parameter's entry out (`controlParamLookupControlling`)
// and compares after.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "identity/controlparam/control_param_policy.h"
#include "identity/controlparam/learned_values.h"
#include "identity/session/session_cache.h"
#include "record/param/param_retrieve.h"

namespace dorrik {

// 0 normal; 1 bypass: a response body of the API did not parse, and checks
// against the API find no mismatch until learning changes a parameter.
using ControlParamAPICacheStateType = int8_t;
inline constexpr ControlParamAPICacheStateType kControlParamCacheNormal = 0;
inline constexpr ControlParamAPICacheStateType kControlParamCacheBypass = 1;

// One controlling parameter's learned values.
struct ControlParamType {
  // Distinct lower-case values in learning order; null while the parameter
  // was only ever seen missing.
  std::shared_ptr<LearnedValueStore> Values;
  // The start time of the record that last changed the entry; zero when it
  // had none.
  SessionTime UpdatedSessionStartTime{};
};

struct ControllingParamCacheType {
  std::map<std::string, ControlParamType, std::less<>> ControllingParam;  // key: the path as written
  ControlParamAPICacheStateType State = kControlParamCacheNormal;
};

// True when `list` holds `value` (exact text); logs "Value already
// present:" or "Value not present:".
bool controlParamValuePresent(const NormalizedMsgInfo* rec, const LearnedList& list, std::string_view value);

// The session's ControlParams exist from its creation; without an entry,
// logs "controlParamCreateSessionEntry: Session cache cannot be null".
void controlParamCreateSessionEntry(const SessionCacheType* entry);

// Adds `values` (all learned, or none: the parameter was absent) to the
// entry of `path` in the cache of controlling API `api` of the record's
// session, or, with state 1, puts the API's cache in the bypass state.
void controlParamUpdateCache(NormalizedMsgInfo& rec, std::string_view api, std::string_view path,
                             const std::vector<ParamInfoType>& values, RelationShip relation,
                             ControlParamAPICacheStateType state, const ControlParamPerAppConfigType& cfg);

// What a check finds for one controlling parameter, copied out under the
// read lock.
struct ControllingLookup {
  enum class Kind : uint8_t { NoAPICache, Bypass, NoParam, Found };
  Kind kind = Kind::NoAPICache;
  LearnedList values;  // Found only
  SessionTime updated{};
};
ControllingLookup controlParamLookupControlling(SessionCacheType& session, std::string_view api,
                                               std::string_view path);

// "2006-01-02 15:04:05.123 +0000 UTC": a learned time as notes show it.
std::string ControlParamTimeText(SessionTime t);

// The session dump's form of one controlling API's cache, read under the
// session's lock by the caller: {"ControllingParam": {path: {"Param":
// {"Value", "DataType"}, "UpdatedSessionStartTime"}}, "State"}.
boost::json::object ControllingParamCacheToJson(const ControllingParamCacheType& cache);

}  // namespace dorrik
