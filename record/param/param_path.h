// Configured parameters of the identity and control-parameter models, and
// the helpers that read them from the model configuration's paths.
//
// A path is a location, a ".", a sub-location, a "." and a name:
//
//   Request.Header.Authorization      request header "Authorization"
//   Request.Path.accountId            path parameter "accountId"
//   Response.Body.account.id          JSON path "account.id" in the response body
//   Request.Body.users.#.role.<admin>.id
//                                     derived: "id" of the objects under
//                                     "users" whose "role" is "admin"
//
// The location part is read by metaDataLocationStringToType
// (record/metadata/location_readers.h).
//
//   ParamCfgType p;
//   std::tie(p.Location, p.Name) = GetParamNameAndLocationTypeFromPath(path);
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "record/metadata_types.h"

namespace dorrik {

// The parts of a derived-variable name; all empty for an ordinary one.
struct DerivedVarDetailsType {
  std::string BasePath;
  std::string ParKeyName;
  std::string ParamValue;
  std::string ParOtherKeyName;

  bool operator==(const DerivedVarDetailsType&) const = default;
};

// One configured parameter.
struct ParamCfgType {
  MetaDataLocation Location = MetaDataLocation::Unknown;
  std::string Name;  // formatted as ParamFormatKeyString does
  DerivedVarDetailsType DereivedDetails;
  std::string RelationshipId;  // the model relationship (statistics key)

  // A parameter counts as derived when its value part is set.
  bool IsDerived() const { return !DereivedDetails.ParamValue.empty(); }
  bool operator==(const ParamCfgType&) const = default;
};

// The name part of a path: what follows its second "." ("" with fewer).
std::string_view ParamGetParamNameFromPath(std::string_view path);

// Header locations (1 and 6): a name naming a cookie is lower-cased
// whole, then its part before the first "." takes the canonical header
// form and the rest (a cookie name) follows unchanged. Other locations
// keep the name.
std::string ParamFormatKeyString(MetaDataLocation location, std::string_view name);

// The location and the formatted name of a path.
std::pair<MetaDataLocation, std::string> GetParamNameAndLocationTypeFromPath(std::string_view path);

// Whether the name holds ".<" and, after it, ">.".
bool pathHasDereivedVar(std::string_view name);

// base.key.<value>.other: the value between the first ".<" and the next
// ">."; the key after the last "." before ".<"; the base before that "."
// with leading and trailing "." and "#" removed; the other key after
// ">.". All empty without a "." before ".<" or a ">." after it.
DerivedVarDetailsType getVarDetails(std::string_view name);

}  // namespace dorrik
