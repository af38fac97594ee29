/*
 * Counts hits per country in an ordered map behind a shared mutex: counting and clearing lock it
 * exclusively, lookups and the JSON writer share it.
 */
#include "core/stats/country_stats.h"

#include <mutex>

#include "core/json/writer.h"
#include "core/log/text.h"

namespace dorrik {

void PerCountryStatsType::Hit(std::string_view country) {
  std::unique_lock g(mu_);
  auto it = hits_.find(country);
  // A key string is built only for a country not seen before; its count starts at 0 and becomes 1
  // below.
  if (it == hits_.end()) it = hits_.emplace(std::string(country), 0).first;
  ++it->second;
}

uint64_t PerCountryStatsType::Get(std::string_view country) const {
  std::shared_lock g(mu_);
  auto it = hits_.find(country);
  return it == hits_.end() ? 0 : it->second;
}

void PerCountryStatsType::Clear() {
  std::unique_lock g(mu_);
  hits_.clear();
}

void PerCountryStatsType::AppendJson(std::string& out) const {
  std::shared_lock g(mu_);
  out.push_back('{');
  bool first = true;
  for (const auto& [country, n] : hits_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, country);
    out.push_back(':');
    text::AppendText(out, n);
  }
  out.push_back('}');
}

}  // namespace dorrik
