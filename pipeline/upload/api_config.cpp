#include "pipeline/upload/api_config.h"


#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// Set once at start-up, before any record flows.
APIConfigSource& Source() {
  static APIConfigSource source;
  return source;
}

}  // namespace

APIConfigItemType DefaultAPIConfigItem() {
  APIConfigItemType item;
  item.SendCompleteMsg = true;
  item.ModuleRunList = DefaultModuleRunList | ServiceModuleRunList;
  return item;
}

void SetAPIConfigSource(APIConfigSource source) { Source() = std::move(source); }
bool APIConfigSourceSet() { return static_cast<bool>(Source()); }

APIConfigItemType apiGetAPIConfig(std::string_view lookup, std::string_view app) {
  std::shared_ptr<const APIConfigMap> map;
  if (Source()) map = Source()(app);
  if (!map) {
    Inc(TrafficStats.AppCfgMissingNormalize);
    return DefaultAPIConfigItem();
  }
  if (auto it = map->find(lookup); it != map->end()) return it->second;
  if (auto it = map->find("*"); it != map->end()) return it->second;
  return DefaultAPIConfigItem();
}

}  // namespace dorrik
