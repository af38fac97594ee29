// The values that never count as an identifier (user ids, session keys,
// controlling values) for one application: "empty", "nil", "null", "na"
// and the application's own list, compared in lower case.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dorrik {

struct SystemPolicyObject;

// Lower-case value to an empty list: only the keys matter.
using ParamsExcludeValuesType = std::map<std::string, std::vector<std::string>, std::less<>>;

struct ParamExcludePolicy {
  bool configured = false;  // the application lists its own values
  ParamsExcludeValuesType values;
};

// The set from the application's raw configuration: "models" ->
// "param-exclude-values", a list of texts, each lower-cased and added to
// the four built-in values. A "models" of another type, a list of another
// type and entries that are not texts count as absent. Without "models"
// at all, logs "No model config, for getting excluded param values".
ParamExcludePolicy ParamUpdatePolicy(const SystemPolicyObject& app);

}  // namespace dorrik
