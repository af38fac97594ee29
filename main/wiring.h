// How the daemon's layers reach code above them.
//
// Calls go down: intake and the modules call the pipeline, the pipeline
// calls record and core, and within a folder code calls code. Only where a
// lower layer must run code of a higher one does it call through a slot (a
// function value in a table declared beside its caller), and only main
// fills slots, here, through one verb per kind of slot. A slot that a built
// feature must fill is checked before the start-up runs (MissingWiring):
// the daemon logs each one missing at error level and stops.
//
// The kinds of slot (main fills them through the wiring steps below, in
// the order of the steps):
//
//  1. Module rows: RegisterModuleSlots (pipeline/modules/registry.h), before
//     initModulesInfra. The registry's fixed table names every module; the
//     modules above the pipeline bring their handlers.
//       ModulesID::DebugModule  init and debugTimer (WireStats)
//       ModulesID::Decryption   DecryptionModuleSlots (WirePipeline), with
//                               the settings read from the environment
//       ModulesID::alertThrottling  AlertThrottlingModuleSlots (WirePipeline)
//       ModulesID::StatsDataCollector  StatsCollectorModuleSlots (WirePipeline)
//       ModulesID::loggingEgressFilter  LoggingEgressFilterModuleSlots
//                               (WirePipeline)
//       ModulesID::IngressFilter, EgressFilter  RegisterBypassFilterModules
//                               (WireFilters)
//       ModulesID::ActionEnforcer  ActionEnforcerModuleSlots (WireFilters)
//       ModulesID::RulesFilter  RegisterRulesFilterModule (WireRulesFilter)
//       ModulesID::Session      SessionModuleSlots (WireIdentity)
//       ModulesID::ControlParam ControlParamModuleSlots (WireIdentity), with
//                               the log workers' BOLA marks
//       ModulesID::SmartEngine  SmartEngineModuleSlots (WireIdentity), with
//                               the log workers' identity marks
//       ModulesID::BrokenUserAuth, BrokenUserAuthAlerts
//                               BrokenUserAuthModuleSlots and
//                               BrokenUserAuthAlertsModuleSlots
//                               (WireBrokenUserAuth), with the settings
//                               taken at init
//       ModulesID::IPReputation RegisterIpReputationModule (WireDetection)
//       ModulesID::APIValidator OpenAPIModuleSlots (WireDetection)
//       ModulesID::WAF          FirewallModuleSlots (WireDetection)
//       ModulesID::PII          PIIModuleSlots (WirePersonalData)
//  2. Normalization: SetNormalizeHooks (record/normalize/normalize.h). The
//     normalization sits below the pipeline, so what it needs of the
//     pipeline's modules comes through here.
//       RulesFilterDetectAppAndAction  the rules filter (WireRulesFilter)
//       DecryptionEnabled  the payload decryption module (WirePipeline)
//       HarJobApp  the HAR runner's job (WireHarRunner)
//  3. Policy hand-off: SetModulesPolicyHandoff (core/policy/parse_policy.h).
//     The load is core's; the registry that applies it is the pipeline's.
//       updateModulesPolicy (WirePipeline)
//  4. Pipeline seams: Seams() (pipeline/seams.h), the identity and API
//     layers above the pipeline. Each has a neutral default.
//       getAPIPathParams  the metadata library's path lookup
//                         (WirePersonalData)
//       ApplyPostMergeOverrideResponseCodeIfNeeded  the session module's
//                         response-code override glue (WireIdentity)
//     SetMetaDataServices (identity/metadata_services.h): the metadata
//       library's readers that the session module's policy update calls,
//       and the value, token, claim, name, redaction-list, user look-up,
//       user-id validator and response-code calls its data handler makes,
//       and the four learned-location caches (WirePersonalData).
//     MergeHooks() (pipeline/merge/merge.h): the identity layer's
//       ApplyMergeTimeoutOrphanResponseCodeOverride (WireIdentity). Its
//       stage2 and hold entries default to the direct calls and are
//       replaced by tests only.
//  5. Upload: SetAPIConfigSource, SetEncodeHooks, SetConnectorHooks,
//     SetHarJobAppSource (pipeline/upload/). The session module's per-API
//     map, the HAR-runner job and the remote
//     controller's logging level live above the pipeline.
//       SetAPIConfigSource  SessionAPIConfigOf (WireIdentity)
//       SetEncodeHooks      app_in_training from the training map (WireStats)
//       SetConnectorHooks  the sniffer's logging level from the remote
//                          controller's replies (WireIntake); the HAR-runner
//                          hooks (WireHarRunner)
//       SetHarJobAppSource  the HAR runner's job (WireHarRunner)
//       the others  not filled: not built yet
//  6. Operator commands: commands::RegisterCommand (commands/command_table.h)
//     for the commands whose code lives in a layer the command service
//     cannot include (WireIntake, WireUpload, and the commands/ registrars).
//     commands::RegisterDumpMember (commands/config_commands.h) for the
//     members of "dp-systemconfig" and "dp-debugdump" that other modules own:
//       ruleFilters, ruleFilterSet       (WireRulesFilter)
//       the three filter instances       (WireFilters)
//       waf-policy, waf-blocking, waf-logging  (WireDetection)
//       JSONPollutionGlobalStatsType     the smart engine's pollution
//                                        counters (WireIdentity)
//  7. Periodic statistics: RegisterStatsHooks (core/stats/stats_hooks.h).
//     The statistics messages are core's; what they carry of higher layers
//     comes through here. Each filled hook replaces its slot; empty hooks
//     contribute nothing.
//       FillClearActionEnforcerStats, FillParamModelStats,
//       ClearParamModelStats  (WireStats)
//       FillSensorList  the sensor registry (WireSensors)
//       EnvoyMetricsText  the Envoy metrics sink's last message (WireSensors)
//       CreateSnifferSensorStats, SnifferStatsAccumulate,
//       FillSnifferSensorStats, DumpSnifferStats  the sniffer intake
//                                                 (WireIntake)
//  8. Start-up steps: StartupSeams (core/startup/startup.h). The start-up
//     frame is core's; the steps are the intakes', the registry's, the
//     connectors' and the command service's. main fills them in the order of
//     the calls below, then runs RunStartup.
//  9. Sensor statistics: SetSnifferStatsHandler, SetNginxStatsHandler
//     (pipeline/sensors/sensor_routes.h). The statistics route of the
//     sensors dispatches the posts to the intake that reads their format.
//       SetSnifferStatsHandler  SnifferStatsHandler (WireIntake)
//       SetNginxStatsHandler    nginx_stats (WireIntake)
//
// Not slots of main: the shared HTTP route table (each intake adds its own
// routes when its listener task starts) and the log-processor pool's task
// processor (set by the Kong intake beside it in intake/).
#pragma once

#include <string>
#include <vector>

#include "core/startup/startup.h"

namespace dorrik {

// Every wiring step, in the order below, with the start-up's own steps
// (the connector queues, the command service, the environment, the
// readiness check, the policy load). main's one call.
void WireAll(StartupSeams& seams);

// The wiring steps, called by WireAll in this order.
// The upload side: the XML map's attribute prefix, its operator commands,
// the connectors and the exit drain.
void WireUpload(StartupSeams& seams);
// The intake listeners, the log-processor pool and its command.
void WireIntake(StartupSeams& seams);
// The in-line checks: Envoy ext_authz and the NGINX auth route.
void WireInline(StartupSeams& seams);
// The module registry, the policy hand-off to the modules, the tick, and
// the rows and commands of payload decryption (with the normalizer's
// hook), alert throttling, the statistics collector and the logging
// egress filter.
void WirePipeline(StartupSeams& seams);
// The request/response merge's self-test command.
void WireMerge(StartupSeams& seams);
// The HAR runner: its commands, its set-up with the command service, and
// the running job's values for the upload and the normalization.
void WireHarRunner(StartupSeams& seams);
// The rules filter: its module row, the application detection hook and
// its operator commands.
void WireRulesFilter(StartupSeams& seams);
// The bypass filters and the action enforcer: their module rows and
// operator commands.
void WireFilters(StartupSeams& seams);
// The session, control-parameter and smart-engine modules: their row
// slots, the upload's per-API table from the session policy objects, the
// response-code override after the merge and on its time-out, and the
// session cache and parameter-model commands.
void WireIdentity(StartupSeams& seams);
// The broken-user-authentication rows: the token checks with the JWT kid
// check, and their alerts.
void WireBrokenUserAuth(StartupSeams& seams);
// The threat-detection modules' rows (IP reputation, OpenAPI validation,
// the firewall).
void WireDetection(StartupSeams& seams);
// The personal-data module's row and its cache commands, the metadata
// library's readers and the API path lookup.
void WirePersonalData(StartupSeams& seams);
// The sensor registry's statistics hooks and commands, and the Envoy
// metrics sink's last message for the remote statistics dump.
void WireSensors(StartupSeams& seams);
// The periodic statistics: the debug module's row, the statistics hooks,
// the upload's training flag and the statistics commands.
void WireStats(StartupSeams& seams);

// The transaction table's scan clock starts with the main loop.
void PipelineBeforeMainLoop();

// The slots that a built feature must fill and that are empty, by name
// ("StartupSeams.init_kong_downstream", "NormalizeHooks.RulesFilterDetectAppAndAction").
std::vector<std::string> MissingWiring(const StartupSeams& seams);

}  // namespace dorrik
