/*
 * Holds one atomic flag for the process and lets a policy update write it through the same setter
 * that other callers use.
 */
#include "core/config/deep_parse.h"

#include <atomic>

#include "core/log/log.h"

namespace dorrik {
namespace {
std::atomic<bool> g_deep_parse{false};
}  // namespace

bool DeepParseEnabled() { return g_deep_parse.load(std::memory_order_relaxed); }
void SetDeepParseEnabled(bool on) { g_deep_parse.store(on, std::memory_order_relaxed); }

void smartDetectionUpdateDeepParseEnabled(const SystemPolicyObject& global) {
  bool on = global.GetVal("global.smartdetection.deepParseEnabled") == std::optional<std::string_view>("yes");
  if (on) LTrace(nullptr, "Deep parse enabled by policy");
  // Stored on each call, so dropping the key turns it off.
  SetDeepParseEnabled(on);
}

}  // namespace dorrik
