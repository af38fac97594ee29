// The rule ids of the IP-reputation module's two kinds of finding (a
// listed client address, a blocked country), as its last global policy
// update set them; 0 before. The module writes them; alert throttling
// reads them to count its findings apart.
#pragma once

#include <atomic>
#include <cstdint>

namespace dorrik {

struct ReputationRuleIds {
  uint64_t ipReputation = 0;
  uint64_t geoLocation = 0;
};

namespace detail {
inline std::atomic<uint64_t> g_ip_reputation_rule_id{0};
inline std::atomic<uint64_t> g_geo_location_rule_id{0};
}  // namespace detail

inline void SetReputationRuleIds(ReputationRuleIds ids) {
  detail::g_ip_reputation_rule_id.store(ids.ipReputation, std::memory_order_relaxed);
  detail::g_geo_location_rule_id.store(ids.geoLocation, std::memory_order_relaxed);
}

inline ReputationRuleIds GetReputationRuleIds() {
  return {detail::g_ip_reputation_rule_id.load(std::memory_order_relaxed),
          detail::g_geo_location_rule_id.load(std::memory_order_relaxed)};
}

}  // namespace dorrik
