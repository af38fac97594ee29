/*
 * Registers the IP reputation, API validator and WAF rows in the module registry, along with the
 * OpenAPI commands and three dump members for the firewall policy. The wiring runs before the
 * environment is read, so the validator and WAF rows get functions that build their options from
 * Env on call instead of ready-made values.
 */
#include "commands/config_commands.h"
#include "commands/openapi_commands.h"
#include "core/settings/env.h"
#include "detection/ipreputation/ip_reputation.h"
#include "detection/openapi_module/openapi_module.h"
#include "detection/waf/firewall_module.h"
#include "main/wiring.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

void WireDetection(StartupSeams&) {
  RegisterIpReputationModule();
  RegisterModuleSlots(ModulesID::APIValidator, openapi::OpenAPIModuleSlots([] {
                        return AllowListOptions{.disableApiOnlyWhitelisting = Env.DisableApiOnlyWhitelisting};
                      }));
  commands::RegisterOpenAPICommands();
  // The settings are read by the start-up before the rows' inits run.
  RegisterModuleSlots(ModulesID::WAF, waf::FirewallModuleSlots([] {
                        return waf::FirewallOptions{
                            .brackwinWaf = Env.BrackwinWafEnabled,
                            .brackwinWafDir = Env.BrackwinWafDir,
                            .maxThreads = Env.MaxThreads,
                            .allowList = {.disableApiOnlyWhitelisting = Env.DisableApiOnlyWhitelisting},
                            .disableHeaderParamWhitelisting = Env.DisableWafHeaderParamWhitelisting,
                        };
                      }));
  // The policy is fetched inside the lambda, so a dump shows the one in force when the command
  // runs; a pointer taken here would date from before the start-up.
  commands::RegisterDumpMember("dp-systemconfig", "waf-policy",
                               [] { return waf::ModsecPolicyToJson(waf::FirewallPolicy()->modsecPolicy); });
  commands::RegisterDumpMember("dp-systemconfig", "waf-blocking",
                               [] { return waf::MatchingRulesConfigToJson(waf::FirewallPolicy()->blockingRulesConfig); });
  commands::RegisterDumpMember("dp-systemconfig", "waf-logging",
                               [] { return waf::MatchingRulesConfigToJson(waf::FirewallPolicy()->loggingRulesConfig); });
}

}  // namespace dorrik
