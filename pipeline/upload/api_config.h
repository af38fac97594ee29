// The per-API configuration item and its lookup.
//
// The session module keeps, per application, a map from an API lookup text
// ("GET /users/{id}", or "*" for the application's default) to its item;
// until that module registers its source, every lookup answers the default
// item.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace dorrik {

struct APIConfigSampling {
  uint64_t Period = 0;
  uint64_t TimeStamp = 0;
};

struct APIConfigItemType {
  bool SendCompleteMsg = false;
  bool IsAuth = false;
  APIConfigSampling Sampling;
  uint64_t APIID = 0;
  uint64_t ModuleRunList = 0;  // bit mask by ModulesID
  uint64_t DebugDelayTimeMilli = 0;
  uint64_t DebugReqDelayTimeMilli = 0;
  uint64_t DebugRespDelayTimeMilli = 0;
};

// Every module but the firewall (2) and OpenAPI validation (3).
inline constexpr uint64_t DefaultModuleRunList = 0x1ffbe2;
// The service modules: the firewall (2) and OpenAPI validation (3).
inline constexpr uint64_t ServiceModuleRunList = 0xc;
// The default item: complete uploads, the default modules plus 2 and 3.
APIConfigItemType DefaultAPIConfigItem();

using APIConfigMap = std::map<std::string, APIConfigItemType, std::less<>>;

// The application's per-API map from the session module's policy object,
// or null when the application has no such object.
using APIConfigSource = std::function<std::shared_ptr<const APIConfigMap>(std::string_view app)>;
void SetAPIConfigSource(APIConfigSource source);
// Whether a source is set (the start-up's wiring check).
bool APIConfigSourceSet();

// Looks `lookup` ("METHOD path") up for `app`: the exact entry, else "*",
// else the default item. An application without a session policy object
// answers the default item and counts AppCfgMissingNormalize.
APIConfigItemType apiGetAPIConfig(std::string_view lookup, std::string_view app);

}  // namespace dorrik
