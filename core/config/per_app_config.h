// The per-application options: for every application of the policy, a small
// map of switches, texts, numbers and compiled regular expressions read from
// the application's "globalconfig" section.
//
// A record is immutable once built. The table of all applications is
// replaced as a whole (one atomic store) by the policy distribution, which
// starts each new table as a copy of the one in force, so an application
// stays known once loaded.
#pragma once

#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/policy/policy.h"

namespace dorrik {

using PerAppOptionValue = std::variant<bool, std::string, int64_t, std::shared_ptr<const re2::RE2>>;

struct PerAppGlobalConfigurablesType {
  std::map<std::string, PerAppOptionValue, std::less<>> Config;
  std::chrono::system_clock::time_point Updated{};
};

using PerAppConfigPtr = std::shared_ptr<const PerAppGlobalConfigurablesType>;
using PerAppConfigTable = std::map<std::string, PerAppConfigPtr, std::less<>>;

inline constexpr std::string_view kDefaultValidGetContents = "json|xml|graphql|event-stream";

// Reads the options of one application object, in their fixed order.
PerAppGlobalConfigurablesType ReadGetPerAppGlobalPolicy(const SystemPolicyObject& app);

// The table in force (never null) and its replacement.
std::shared_ptr<const PerAppConfigTable> GetPerAppConfigTable();
void PublishPerAppConfigTable(std::shared_ptr<const PerAppConfigTable> table);

// The options of `app` in the table in force as the calling thread last saw
// it, or null: one atomic load when nothing was published since, with no
// lock and no reference count (for per-record paths). Valid until this
// thread's next call of it or of a reader below; copy out what you keep.
// `table_number`, when given, receives the number of the table it was
// found in: every publish gives a new one, so a caller may keep what it
// derived from the options under the number and the application's name.
const PerAppGlobalConfigurablesType* PerAppConfigForThread(std::string_view app, uint64_t* table_number = nullptr);

// Readers. An application without a record, or an option that is missing or
// of another kind, gives false, the empty text or nothing.
bool GetGlobalConfigPerAppBool(std::string_view app, std::string_view option);
std::string GetGlobalConfigPerAppString(std::string_view app, std::string_view option);
std::optional<PerAppOptionValue> GetGlobalConfigPerAppGeneric(std::string_view app, std::string_view option);

boost::json::object PerAppConfigToJson(const PerAppGlobalConfigurablesType& cfg);

}  // namespace dorrik
