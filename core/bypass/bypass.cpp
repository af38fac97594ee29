/*
 * Turns a comma-separated list of names into on/off flags and tells whether a given point is on.
 * InitBypassPoints clears the flags, sets those that Find recognises, then resets both latency
 * rings and turns sampling on.
 */
#include "core/bypass/bypass.h"

#include <array>
#include <cstdlib>
#include <string>

#include "core/bypass/latency.h"
#include "core/log/log.h"

namespace dorrik::bypass {
namespace {

struct Point {
  std::string_view name;
  int index;
};

// The numbers must run from 1 to the size of this table without gaps, because that size bounds
// both g_state and the range test in CheckBypassPoint.
constexpr std::array<Point, 7> kPoints{{
    {"unused", kUnused},
    {"saasqueingbypass", kSaasQueingBypass},
    {"saassendingbypass", kSaasSendingBypass},
    {"authzbypass", kAuthzBypass},
    {"accesslogbypass", kAccessLogBypass},
    {"wafresponsebypass", kWafResponseBypass},
    {"tapprocessingbypass", kTapProcessingBypass},
}};

// Indexed by point number; slot 0 unused. Written only before tasks start.
std::array<bool, kPoints.size() + 1> g_state{};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

const Point* Find(std::string_view name) {
  for (const auto& p : kPoints)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace

void InitBypassPoints(std::optional<std::string_view> bypass_env) {
  g_state.fill(false);
  if (bypass_env) {
    std::string_view rest = *bypass_env;
    while (true) {
      auto comma = rest.find(',');
      // Without a comma, substr takes all that is left. Empty pieces count too: "a,,b" has three,
      // and an empty variable has one, logged as invalid.
      std::string_view piece = Trim(rest.substr(0, comma));
      if (const Point* p = Find(piece)) {
        g_state[p->index] = true;
        LError(nullptr, "BYPASS: bypass point set: ", piece);
      } else {
        LError(nullptr, "BYPASS: bypass point invalid: ", piece);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  AuthzLatency().Reset();
  AccessLatency().Reset();
  EnableLatencyCalculation(true);
}

bool CheckBypassPoint(int index) {
  // Slot 0 exists in the array but is no point, so 0 is refused like 8.
  if (index < 1 || index > static_cast<int>(kPoints.size())) {
    LError(nullptr, "BYPASS: bypass check being incorrectly called for index:", index);
    return false;
  }
  return g_state[index];
}

int GetBypassIndex(std::string_view name) {
  if (const Point* p = Find(name)) return p->index;
  LError(nullptr, "BYPASS: bypass check being incorrectly called for string:", name);
  return 0;
}

}  // namespace dorrik::bypass
