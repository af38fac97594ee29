#include "core/policy/parse_policy.h"

#include <atomic>

#include "core/config/published.h"
#include <mutex>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/config/log_config.h"
#include "core/config/per_app_config.h"

namespace dorrik {
namespace {

std::mutex g_handoff_mu;
ModulesPolicyHandoff g_handoff;
Published<SystemPolicyMap> g_current{std::make_shared<const SystemPolicyMap>()};

}  // namespace

void SetModulesPolicyHandoff(ModulesPolicyHandoff handoff) {
  std::lock_guard g(g_handoff_mu);
  g_handoff = std::move(handoff);
}

bool ModulesPolicyHandoffSet() {
  std::lock_guard g(g_handoff_mu);
  return static_cast<bool>(g_handoff);
}

std::shared_ptr<const SystemPolicyMap> CurrentSystemPolicy() { return g_current.load(); }

void ApplyCoreConfiguration(const SystemPolicyMap& policy) {
  UpdateAppDomainPolicy(policy);
  if (auto global = policy.find("global"); global != policy.end() && global->second) {
    UpdateGlobalPolicy(*global->second);
    debugPolicyUpdate(*global->second);
  }
  auto table = std::make_shared<PerAppConfigTable>(*GetPerAppConfigTable());
  for (const auto& [name, obj] : policy) {
    if (name == "global" || name == "app_domain_config" || !obj) continue;
    table->insert_or_assign(name, std::make_shared<const PerAppGlobalConfigurablesType>(ReadGetPerAppGlobalPolicy(*obj)));
  }
  PublishPerAppConfigTable(std::move(table));
}

void parsePolicy(bool initial, bool forced) {
  auto loaded = ParseSystemPolicy({}, forced);
  if (!loaded) return;
  g_current.store(std::make_shared<const SystemPolicyMap>(*loaded));
  ModulesPolicyHandoff handoff;
  {
    std::lock_guard g(g_handoff_mu);
    handoff = g_handoff;
  }
  if (handoff) handoff(initial, std::move(*loaded));
  else ApplyCoreConfiguration(*loaded);
}

}  // namespace dorrik
