// How the daemon's layers reach code above them.
//
// Calls go down: intake and the modules call the pipeline, the pipeline
// calls record and core, and within a folder code calls code. Only where a
// lower layer must run code of a higher one does it call through a slot (a
// function value in a table declared beside its caller), and only main
// fills slots, here, through one verb per kind of slot. A slot that a built
// feature must fill is checked before the start-up runs (MissingWiring):
// the daemon logs each one missing at error level and stops. Grep a slot's
// name to find its one filling line under main/.
//
// The kinds of slot, with what fills each (the wiring step in brackets) and
// why its caller cannot call it directly:
//
//  1. Module rows: RegisterModuleSlots (pipeline/modules/registry.h), before
//     initModulesInfra. The registry's fixed table names every module in
//     its run order; each module brings its handlers through this one verb,
//     whatever its folder, so the table has one way in and the registry's
//     tests run the frame with placeholder rows.
//       above the pipeline (the registry cannot include them):
//       ModulesID::Session, ControlParam, SmartEngine  SessionModuleSlots,
//                               ControlParamModuleSlots, SmartEngineModuleSlots
//                               (WireIdentity)
//       ModulesID::BrokenUserAuth, BrokenUserAuthAlerts
//                               BrokenUserAuthModuleSlots and
//                               BrokenUserAuthAlertsModuleSlots
//                               (WireBrokenUserAuth)
//       ModulesID::IPReputation RegisterIpReputationModule (WireDetection)
//       ModulesID::APIValidator OpenAPIModuleSlots (WireDetection)
//       ModulesID::WAF          FirewallModuleSlots (WireDetection)
//       ModulesID::PII          PIIModuleSlots (WirePersonalData)
//       within the pipeline or below (through the same verb):
//       ModulesID::DebugModule  init and debugTimer (WireStats)
//       ModulesID::Decryption   DecryptionModuleSlots (WirePipeline)
//       ModulesID::alertThrottling  AlertThrottlingModuleSlots (WirePipeline)
//       ModulesID::StatsDataCollector  StatsCollectorModuleSlots (WirePipeline)
//       ModulesID::loggingEgressFilter  LoggingEgressFilterModuleSlots
//                               (WirePipeline)
//       ModulesID::IngressFilter, EgressFilter  RegisterBypassFilterModules
//                               (WireFilters)
//       ModulesID::ActionEnforcer  ActionEnforcerModuleSlots (WireFilters)
//       ModulesID::RulesFilter  RegisterRulesFilterModule (WireRulesFilter)
//     A row's settings come as an options getter, called by its init once
//     the environment is read. The control-parameter and smart-engine rows
//     also take the log workers' per-application marks (setAppBolaFlag and
//     the others, intake/workers/): identity and intake stand side by side,
//     neither includes the other.
//  2. Normalization: SetNormalizeHooks (record/normalize/normalize.h). The
//     normalization sits below the pipeline, so what it needs of the
//     pipeline's modules comes through here.
//       RulesFilterDetectAppAndAction  the rules filter (WireRulesFilter)
//       DecryptionEnabled  the payload decryption module (WirePipeline)
//  3. Policy hand-off: SetModulesPolicyHandoff (core/policy/parse_policy.h).
//     The load is core's; the registry that applies it is the pipeline's.
//       updateModulesPolicy (WirePipeline)
//  4. Identity and personal data, above the pipeline:
//     Seams() (pipeline/seams.h), called by the pipeline:
//       getAPIPathParams  the metadata library's path lookup
//                         (WirePersonalData)
//       ApplyPostMergeOverrideResponseCodeIfNeeded  the session module's
//                         response-code override glue (WireIdentity)
//     MergeHooks() (pipeline/merge/merge.h), called by the merge:
//       ApplyMergeTimeoutOrphanResponseCodeOverride  the same on a lone
//                         half's release (WireIdentity). Its stage2 and
//                         hold entries default to the direct calls and are
//                         replaced by tests only.
//     SetMetaDataServices (identity/metadata_services.h), called by the
//       session module: the metadata library's readers of its policy
//       update, the value, token, claim, name, redaction-list, user look-up,
//       user-id validator and response-code calls of its data handler, and
//       the four learned-location caches (WirePersonalData). Personal data
//       stands above identity and calls it directly.
//  5. Upload, in the pipeline, of what lives above it:
//       SetAPIConfigSource  the session module's per-API table,
//                           SessionAPIConfigOf (WireIdentity)
//       SetConnectorHooks   update_sniffer_logging_level, the sniffer
//                           intake's reading of the remote controller's
//                           replies (WireIntake)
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
//     comes through here. Each filled hook replaces its slot.
//       FillClearActionEnforcerStats  the enforcer, pipeline/ (WireStats)
//       FillParamModelStats, ClearParamModelStats  the parameter models,
//                                     record/param/ (WireStats)
//       FillSensorList  the sensor registry, pipeline/ (WireSensors)
//       EnvoyMetricsText  the Envoy metrics sink's last message (WireSensors)
//       CreateSnifferSensorStats, SnifferStatsAccumulate,
//       fill_sniffer_sensor_stats, DumpSnifferStats  the sniffer intake
//                                                 (WireIntake)
//  8. Start-up steps: StartupSeams (core/startup/startup.h). The start-up
//     frame is core's; the steps are the intakes', the registry's, the
//     connectors' and the command service's, each handed its options from
//     the settings. main fills them in the order of the calls below, then
//     runs RunStartup.
//  9. Sensor statistics: SetSnifferStatsHandler, SetNginxStatsHandler
//     (pipeline/sensors/sensor_routes.h). The statistics route of the
//     sensors dispatches the posts to the intake that reads their format.
//       SetSnifferStatsHandler  SnifferStatsHandler (WireIntake)
//       SetNginxStatsHandler    nginx_stats (WireIntake)
//
// Not slots: the HAR job's values (record/har_job.h), which the HAR runner
// publishes and the normalization and the upload read, data kept low
// enough for both; the shared HTTP route table (each intake adds its own
// routes when its listener task starts); the alert hold queue's stage 2
// (core/holdqueue/), set by the registry's initModulesInfra, which owns
// stage 2 and starts the queue over; the log sinks of core/log (log::AddHook),
// a list the remote-logging sink joins when it is configured.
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
// The HAR runner: its commands and its set-up with the command service.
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
