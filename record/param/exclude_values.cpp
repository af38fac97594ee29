/*
 * Builds the set of values that don't count as identifiers, starting from four fixed ones and
 * adding the application's own list when its configuration has one.
 */
#include "record/param/exclude_values.h"

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"

namespace dorrik {

ParamExcludePolicy ParamUpdatePolicy(const SystemPolicyObject& app) {
  ParamExcludePolicy out;
  for (const char* v : {"empty", "nil", "null", "na"}) out.values.try_emplace(v);
  auto models = app.AppConfig.find("models");
  if (models == app.AppConfig.end()) {
    LError(nullptr, "No model config, for getting excluded param values");
    return out;
  }
  if (!models->value().is_object()) return out;
  const auto& m = models->value().get_object();
  auto list = m.find("param-exclude-values");
  if (list == m.end() || !list->value().is_array()) return out;
  for (const auto& e : list->value().get_array()) {
    // try_emplace ignores a key already present, so repeats and built-in values in the list are
    // harmless.
    if (e.is_string()) out.values.try_emplace(settings::ToLower(std::string_view(e.get_string())));
  }
  // Also reached for an empty list: the flag says a list was given, not that it added anything.
  out.configured = true;
  return out;
}

}  // namespace dorrik
