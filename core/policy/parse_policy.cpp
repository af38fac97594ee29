/*
 * Runs a policy load and spreads its result. A load that returns objects replaces the current map,
 * is merged into the map in force, and then goes to the registered hand-off or, without one, to
 * the core configuration. Both maps are published as whole read-only snapshots, so a reader keeps
 * a consistent map while a new load replaces it.
 */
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
Published<SystemPolicyMap> g_in_force{std::make_shared<const SystemPolicyMap>()};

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

std::shared_ptr<const SystemPolicyMap> PolicyInForce() { return g_in_force.load(); }

SystemPolicyMap MergePolicyInForce(const SystemPolicyMap& before, const SystemPolicyMap& changed,
                                   const std::vector<std::string>& listed) {
  SystemPolicyMap out;
  // With a and b listed, a changed, and a, b and c in force before, the result holds the new a and
  // the old b. A listed name found in neither map is left out.
  for (const auto& name : listed) {
    if (auto it = changed.find(name); it != changed.end()) out.insert_or_assign(name, it->second);
    else if (auto old = before.find(name); old != before.end()) out.insert_or_assign(name, old->second);
  }
  return out;
}

void ApplyCoreConfiguration(const SystemPolicyMap& policy) {
  UpdateAppDomainPolicy(policy);
  if (auto global = policy.find("global"); global != policy.end() && global->second) {
    UpdateGlobalPolicy(*global->second);
    debugPolicyUpdate(*global->second);
  }
  // Works on a copy, so readers keep a complete table until the new one is published, and
  // applications not in this load keep their options.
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
  // Stores a copy, because the result itself is moved into the hand-off below.
  g_current.store(std::make_shared<const SystemPolicyMap>(*loaded));
  // Loads run on the main loop only, so the map read here is the one in
  // force.
  g_in_force.store(std::make_shared<const SystemPolicyMap>(
      MergePolicyInForce(*g_in_force.load(), *loaded, GetPolicyLoaderState()->PolicyAppList)));
  // Copied out so that it runs without the lock; a hand-off that registers another one would
  // otherwise block on this mutex.
  ModulesPolicyHandoff handoff;
  {
    std::lock_guard g(g_handoff_mu);
    handoff = g_handoff;
  }
  if (handoff) handoff(initial, std::move(*loaded));
  else ApplyCoreConfiguration(*loaded);
}

}  // namespace dorrik
