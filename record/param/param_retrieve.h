// Parameter retrieval: the values of one configured parameter of a
// traffic record, as the identity, control-parameter and response-size
// models compare them.
//
// Values always come back as lower-case text, so that values taken from
// different places and records compare equal whatever their case. With
// the filter flag on, a body must pass its content check first, and empty
// values and the application's excluded values are dropped; a result of
// Found may then carry no value.
//
//   auto [values, ret] = ParamRetrieveData(rec, param, true, excluded);
//   if (ret == ParamRetType::Found) { for (auto& v : values) ... v.Value }
//
// Retrieval runs on the thread that owns the record and writes only the
// record (its token cache).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record/param/exclude_values.h"
#include "record/param/param_path.h"

namespace dorrik {

struct NormalizedMsgInfo;

// One retrieved value: the lower-case text (DataType 3, the only kind made).
struct ParamInfoType {
  std::string Value;
  int8_t DataType = 3;

  bool operator==(const ParamInfoType&) const = default;
};
// A value and a configured parameter as the trace lines print them, in
// Go's value form ("{value 3}").
void AppendText(std::string& out, const ParamInfoType& v, bool plus);
void AppendText(std::string& out, const ParamCfgType& p, bool plus);

enum class ParamRetType : uint8_t {
  Found = 1,        // the location holds the parameter (values may be filtered to none)
  BodyInvalid = 2,  // the body failed its content check ("JSON unparsable")
  NotFound = 3,     // absent, or a location not read here
  WrongSide = 4,    // the record lacks the request (response) the location needs
};

struct ParamRetrieveResult {
  std::vector<ParamInfoType> values;
  ParamRetType ret = ParamRetType::NotFound;
};

// The values of `param` in `rec`, by location:
//   request header   the header's first value; else a token saved on the
//                    record under this name; else a cookie ("Cookie.name"),
//                    which is then saved on the record as a token
//   URI              the normalized URI
//   query            every value of the query parameter, split at ","
//   path             the path parameter of the API route match
//   request/response body
//                    the JSON path `Name` in the transformed body (or the
//                    raw one); lists give every element, nested lists
//                    flattened; or the derived search of a derived name
//   response header  the header's first value
ParamRetrieveResult ParamRetrieveData(NormalizedMsgInfo& rec, const ParamCfgType& param, bool filter,
                                      const ParamsExcludeValuesType& excluded);

// False for an empty value and for one whose lower-case form is excluded
// (counted in ExcludedID of the session statistics).
bool ParamValidParamString(std::string_view value, const ParamsExcludeValuesType& excluded);

// Appends the lower-cased value; with `filter`, not when empty or excluded.
void ParamSaveStringResult(std::string_view value, bool filter, std::vector<ParamInfoType>& out,
                           const ParamsExcludeValuesType& excluded);

}  // namespace dorrik
