// Hits per country of the geo blocking, by country name.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace dorrik {

class PerCountryStatsType {
 public:
  void Hit(std::string_view country);
  uint64_t Get(std::string_view country) const;
  // A JSON object of country to count, countries in byte order.
  void AppendJson(std::string& out) const;
  // Forgets every country (a new geo configuration starts counting anew).
  void Clear();
  void ResetForTest() { Clear(); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, uint64_t, std::less<>> hits_;
};

inline PerCountryStatsType GeoIPCountryStats;

}  // namespace dorrik
