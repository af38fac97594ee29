#include "brackwin/internal/brackwinwaf/transformation_cache.h"

#include <functional>

namespace brackwin::brackwinwaf {

size_t TransformationCache::Hash::operator()(const View& v) const {
  size_t h = std::hash<std::string_view>{}(v.value);
  h ^= std::hash<std::string_view>{}(v.key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<size_t>(v.variable) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

const TransformationValue* TransformationCache::Find(variables::RuleVariable variable, std::string_view key,
                                                     std::string_view value, int chain_id) const {
  auto it = entries_.find(View{variable, key, value});
  if (it == entries_.end()) return nullptr;
  for (const auto& [id, result] : it->second) {
    if (id == chain_id) return &result;
  }
  return nullptr;
}

const TransformationValue& TransformationCache::Store(variables::RuleVariable variable, std::string_view key,
                                                      std::string_view value, int chain_id,
                                                      TransformationValue result) {
  auto it = entries_.find(View{variable, key, value});
  if (it == entries_.end()) {
    it = entries_.emplace(Datum{variable, std::string(key), std::string(value)}, Chains{}).first;
  }
  for (auto& [id, stored] : it->second) {
    if (id == chain_id) {
      stored = std::move(result);
      return stored;
    }
  }
  it->second.emplace_back(chain_id, std::move(result));
  return it->second.back().second;
}

}  // namespace brackwin::brackwinwaf
