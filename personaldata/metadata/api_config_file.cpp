/*
 * Turns the "api-config" list of an application's policy file into two tables: the items by API
 * name, and the method/path lookup. smartDetectionReadAPIConfig joins the path, reads the file and
 * walks the list. Each named element goes to the lookup first, and then ParseItem builds its item
 * or drops it. ServicesRunList makes the item's module mask from the "services" text through
 * ServiceModuleBit. Bad input is logged or skipped and never stops the walk.
 */
#include "personaldata/metadata/api_config_file.h"

#include <boost/json.hpp>
#include <filesystem>

#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/settings/parse.h"
#include "identity/policy/policy_values.h"
#include "personaldata/metadata/api_path_lookup.h"
#include "personaldata/metadata/json_numbers.h"

namespace dorrik::metadata {
namespace json = boost::json;
namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail here, since a non-blank character was found above.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Words only add bits to the default mask: "waf" sets bit 2, so 0x1ffbe2 becomes 0x1ffbe6. Empty
// text returns before the loop, which would otherwise log an empty word as invalid.
uint64_t ServicesRunList(std::string_view services) {
  uint64_t run = DefaultModuleRunList;
  LError(nullptr, "smartDetectionReadAPIConfig: services:", services);
  if (services.empty()) return run;
  size_t start = 0;
  for (;;) {
    size_t comma = services.find(',', start);
    // For " waf , openapispec" the first comma is at 5, so the word is " waf ", trimmed to "waf",
    // and the next search starts at 6.
    std::string_view word =
        Trim(services.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (int bit = ServiceModuleBit(word); bit >= 0) {
      run |= uint64_t{1} << bit;
    } else {
      LError(nullptr, "smartDetectionReadAPIConfig: Invalid config service name:", word, " while looking up services");
    }
    if (comma == std::string_view::npos) return run;
    start = comma + 1;
  }
}

// The item of one element; nothing when the element is dropped.
std::optional<APIConfigItemType> ParseItem(const json::object& o, const APIConfigOptions& options) {
  APIConfigItemType item;
  item.SendCompleteMsg = TextMember(o, "complete-message") == "yes";
  item.IsAuth = TextMember(o, "auth-status") == "Auth";
  item.APIID = IntegerPartMember(o, "apiid").value_or(0);
  item.DebugDelayTimeMilli = IntegerPartMember(o, "debug-delay").value_or(0);
  item.DebugReqDelayTimeMilli = IntegerPartMember(o, "debug-req-delay").value_or(0);
  item.DebugRespDelayTimeMilli = IntegerPartMember(o, "debug-resp-delay").value_or(0);

  // The option wins over the element's own "services". Absent services also give every module,
  // while an empty text gives only the default ones.
  if (options.disableServiceTagging) {
    LError(nullptr, "smartDetectionReadAPIConfig: Service tagging support disabled, enabling all services");
    item.ModuleRunList = DefaultModuleRunList | ServiceModuleRunList;
  } else if (auto services = TextMember(o, "services")) {
    item.ModuleRunList = ServicesRunList(*services);
  } else {
    item.ModuleRunList = DefaultModuleRunList | ServiceModuleRunList;
  }

  // A missing time or period leaves the item's initial value, but one that does not parse drops
  // the whole item.
  if (const json::object* sampling = ObjectMember(o, "sampling-schedule")) {
    std::string err;
    if (auto time = TextMember(*sampling, "time")) {
      auto v = settings::ParseUnsigned(*time, &err);
      if (!v) {
        LError(nullptr, "Couldnt parse epoch string, err:", err);
        return std::nullopt;
      }
      item.Sampling.TimeStamp = *v;
    }
    if (auto period = TextMember(*sampling, "period")) {
      auto v = settings::ParseUnsigned(*period, &err);
      if (!v) {
        LError(nullptr, "Couldnt parse period string, err:", err);
        return std::nullopt;
      }
      item.Sampling.Period = *v;
    }
  }
  return item;
}

}  // namespace

// The match is exact, so callers trim first; "WAF" gives -1.
int ServiceModuleBit(std::string_view word) {
  if (word == "waf") return 2;
  if (word == "openapispec") return 3;
  return -1;
}

APIConfigResult smartDetectionReadAPIConfig(const SystemPolicyObject& app, const APIConfigOptions& options) {
  APIConfigResult r;
  // No separator is added between the parts, so both directory settings must end in "/".
  const std::string path =
      AppSettingOr(app, "localpolicydir", "/policies/active/",
                   "Local policy dir not present in policy, assuming default") +
      AppSettingOr(app, "remotepolicycomponenturls.api-config.dirname", "api_config/",
                   "api config policy dir not present in policy, assuming default") +
      AppSettingOr(app, "remotepolicycomponenturls.api-config.filename", "api-config.json",
                   "api config policy filename not present in policy, assuming default");
  LError(nullptr, "API config file:", path);

  std::error_code ec;
  json::object file;
  // With the error code a failed check reads as "not there" instead of throwing, and the empty
  // object then ends at the missing list below.
  if (std::filesystem::exists(path, ec)) file = ReadJsonObjectFile(path, "Couldnt open api config file:");

  // The list points into the parsed file, which must outlive the loop.
  const json::array* list = ArrayMember(file, "api-config");
  if (!list) {
    LError(nullptr, "smartdetection: api config not present");
    return r;
  }
  for (const json::value& element : *list) {
    const json::object* o = element.if_object();
    if (!o) continue;
    auto name = TextMember(*o, "api-name");
    if (!name) continue;
    // Registered before the item is parsed, so a dropped element's path is still found and its
    // records use "*".
    if (*name != "*") addAPIPathLookup(*name, r.mpathLookup);
    if (std::optional<APIConfigItemType> item = ParseItem(*o, options))
      r.apiConfig.insert_or_assign(std::string(*name), *item);
  }
  // Reached only when the list exists, even if it is empty; the file's own "*" is kept.
  if (!r.apiConfig.contains("*")) r.apiConfig.emplace("*", DefaultAPIConfigItem());
  return r;
}

}  // namespace dorrik::metadata
