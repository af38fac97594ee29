/*
 * Puts the subsystems together: one function fills the start-up slots and registers modules, hooks
 * and commands, the other looks for slots left empty. Main calls them in that order, before
 * RunStartup, and exits when the second returns a name. The wiring runs before the environment is
 * read, so what depends on Env sits in functions that the start-up calls later. Apart from the
 * seams object passed in, the state lives in tables held by other modules, such as the module
 * registry and the hook structures, which is why the check asks each of them.
 */
#include "main/wiring.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "commands/exception_commands.h"
#include "commands/inferencer_commands.h"
#include "commands/profiler.h"
#include "commands/rest_service.h"
#include "core/http/grpc_server.h"
#include "core/http/request_budget.h"
#include "core/http/server.h"
#include "core/policy/parse_policy.h"
#include "core/queue/queue.h"
#include "core/log/remote_hook.h"
#include "core/settings/env.h"
#include "core/startup/open_files.h"
#include "core/settings/remote_logging_settings.h"
#include "detection/waf/re2_rx.h"
#include "core/stats/stats_hooks.h"
#include "identity/metadata_services.h"
#include "personaldata/metadata/location_cache.h"
#include "pipeline/merge/merge.h"
#include "pipeline/modules/registry.h"
#include "pipeline/seams.h"
#include "pipeline/sensors/sensor_routes.h"
#include "pipeline/upload/api_config.h"
#include "pipeline/upload/connector.h"
#include "record/normalize/normalize.h"
#include "record/trace_dump.h"

namespace dorrik {

// The order of the calls matters where one function wraps a slot that another has set: the wrapper
// keeps the earlier value and calls it from its own, so the earlier one has to be in place by
// then.
void WireAll(StartupSeams& seams) {
  seams.create_queue = InstallQueue;
  // Before every other setting: the shipping hook is part of the logger.
  seams.InitRemoteLogging = [] { log::InitRemoteLogging(ReadRemoteLoggingSettings()); };
  // Set before WireHarRunner, which wraps this slot so that the HAR runner is set up first and the
  // service after it. Assigned later, it would overwrite the wrapper and the runner would not be
  // set up.
  seams.InitRestService = [] { commands::InitRestService({Env.DpServerPort, Env.DpServerName}); };
  seams.InitProfiler = [] { commands::InitProfiler({Env.DpProfilerPort, Env.DpProfilerServerName}); };
  commands::RegisterExceptionCommands();
  commands::RegisterInferencerCommands();
  WireUpload(seams);
  // Coming after WireUpload, it finds the connector drain in beforeExit and calls it between its
  // own waits and its final count of leftover tasks.
  WireIntake(seams);
  WireInline(seams);
  WirePipeline(seams);
  WireMerge(seams);
  WireHarRunner(seams);
  WireRulesFilter(seams);
  WireFilters(seams);
  WireIdentity(seams);
  WireBrokenUserAuth(seams);
  WireDetection(seams);
  WirePersonalData(seams);
  WireSensors(seams);
  WireStats(seams);
  seams.ReadEnvVariables = [] {
    // Has to come first, because the steps below read Env.
    ReadEnvVariables();
    SetAuthLocationCacheMaxEntries(static_cast<size_t>(Env.AuthLocationCacheMaxEntries));
    // Before any listener starts.
    http::SetSharedRequestBudgetLimit(static_cast<size_t>(Env.MaxBufferedRequestBytes));
    http::SetSharedRequestBudgetCeilings(static_cast<size_t>(Env.MaxBufferedRequestBytesPerPeer),
                                         static_cast<size_t>(Env.MaxBufferedRequestBytesPerConnection));
    http::SetListenerConnectionLimits(static_cast<size_t>(Env.MaxListenerConnections),
                                      static_cast<size_t>(Env.MaxListenerConnectionsPerPeer));
    // The open files limit was raised before this step. Every listener at
    // its cap must still leave descriptors for the others and the uploads.
    if (auto limit = OpenFilesLimit()) {
      const size_t budget = http::ListenerDescriptorBudgetFor(*limit);
      http::SetListenerDescriptorBudget(budget);
      const size_t per_listener = static_cast<size_t>(Env.MaxListenerConnections);
      // The listener count above which each gets fewer connections is the budget divided by the
      // cap: 800 descriptors at 100 connections give 8. The inner max keeps a cap of 0 from
      // dividing by zero, and the outer one turns a budget smaller than the cap, such as 50
      // against 100, into 1 instead of 0.
      LError(nullptr, "MAIN: the listeners share ", budget, " of the ", *limit,
             " open files equally: each serves at most ", per_listener, " connections at once, fewer when more than ",
             std::max<size_t>(budget / std::max<size_t>(per_listener, 1), 1), " listeners run");
    }
    http::GrpcLimits grpc_limits;
    grpc_limits.idle_timeout = std::chrono::milliseconds(Env.GrpcIdleTimeoutMs);
    // Both values are cut down as 64-bit numbers before the cast to int: a setting of 3000000000
    // becomes 2147483647, where the cast alone could not keep it. Calls have a lower ceiling,
    // 1048576.
    grpc_limits.max_concurrent_streams = static_cast<int>(std::min<int64_t>(Env.GrpcMaxConcurrentStreams, INT32_MAX));
    grpc_limits.max_calls = static_cast<int>(std::min<int64_t>(Env.GrpcMaxCalls, 1 << 20));
    http::SetDefaultGrpcLimits(grpc_limits);
    // Before the first policy load reads any rule file.
    waf::RegisterRe2RxOperator({Env.BrackwinUseRe2, Env.BrackwinUseRe2Value});
  };
  seams.CheckConfigReadiness = CheckConfigReadiness;
  seams.parsePolicy = parsePolicy;
}

// Returns the names of the empty slots in the order they are checked, or an empty list when the
// wiring is complete. It has to run after WireAll and fills nothing itself. The list is kept by
// hand: a new slot that must be filled needs a line here, or leaving it empty goes unnoticed at
// start.
std::vector<std::string> MissingWiring(const StartupSeams& s) {
  std::vector<std::string> missing;
  auto need = [&](const char* name, bool filled) {
    if (!filled) missing.emplace_back(name);
  };
  // The start-up steps of every built subsystem.
  const std::pair<const char*, const StartupSeams::Fn*> steps[] = {
      {"StartupSeams.InitRemoteLogging", &s.InitRemoteLogging},
      {"StartupSeams.ReadEnvVariables", &s.ReadEnvVariables},
      {"StartupSeams.startLogProcessorWorkerPool", &s.startLogProcessorWorkerPool},
      {"StartupSeams.SetAttrPrefix", &s.SetAttrPrefix},
      {"StartupSeams.initModulesInfra", &s.initModulesInfra},
      {"StartupSeams.initModules", &s.initModules},
      {"StartupSeams.init_envoy_downstream", &s.init_envoy_downstream},
      {"StartupSeams.init_envoy_access_log_upstream", &s.init_envoy_access_log_upstream},
      {"StartupSeams.init_nginx_downstream", &s.init_nginx_downstream},
      {"StartupSeams.init_nginx_accesslog", &s.init_nginx_accesslog},
      {"StartupSeams.init_aws_accesslog", &s.init_aws_accesslog},
      {"StartupSeams.init_sqs_s3_log_consumer", &s.init_sqs_s3_log_consumer},
      {"StartupSeams.otlp_trace_handler", &s.otlp_trace_handler},
      {"StartupSeams.init_cef_udp_listener", &s.init_cef_udp_listener},
      {"StartupSeams.InitRestService", &s.InitRestService},
      {"StartupSeams.InitProfiler", &s.InitProfiler},
      {"StartupSeams.StartSaasConnectors", &s.StartSaasConnectors},
      {"StartupSeams.StartLoggingConnectors", &s.StartLoggingConnectors},
      {"StartupSeams.init_kong_downstream", &s.init_kong_downstream},
      {"StartupSeams.init_ag_apigw_downstream", &s.init_ag_apigw_downstream},
      {"StartupSeams.InitMetricService", &s.InitMetricService},
      {"StartupSeams.init_unix_socket_listener", &s.init_unix_socket_listener},
      {"StartupSeams.defaultTimerFired", &s.defaultTimerFired},
      {"StartupSeams.beforeExit", &s.beforeExit},
  };
  for (const auto& [name, fn] : steps) need(name, static_cast<bool>(*fn));
  need("StartupSeams.CheckConfigReadiness", static_cast<bool>(s.CheckConfigReadiness));
  need("StartupSeams.parsePolicy", static_cast<bool>(s.parsePolicy));
  need("StartupSeams.create_queue", static_cast<bool>(s.create_queue));

  // These rows live in the module registry, not in the seams, so they are looked up by module ID.
  need("ModuleSlots.IngressFilter", ModuleSlotsRegistered(ModulesID::IngressFilter));
  need("ModuleSlots.EgressFilter", ModuleSlotsRegistered(ModulesID::EgressFilter));
  need("ModuleSlots.ActionEnforcer", ModuleSlotsRegistered(ModulesID::ActionEnforcer));
  need("ModuleSlots.RulesFilter", ModuleSlotsRegistered(ModulesID::RulesFilter));
  need("ModuleSlots.Session", ModuleSlotsRegistered(ModulesID::Session));
  need("ModuleSlots.ControlParam", ModuleSlotsRegistered(ModulesID::ControlParam));
  need("ModuleSlots.SmartEngine", ModuleSlotsRegistered(ModulesID::SmartEngine));
  need("ModuleSlots.BrokenUserAuth", ModuleSlotsRegistered(ModulesID::BrokenUserAuth));
  need("ModuleSlots.BrokenUserAuthAlerts", ModuleSlotsRegistered(ModulesID::BrokenUserAuthAlerts));
  need("ModuleSlots.IPReputation", ModuleSlotsRegistered(ModulesID::IPReputation));
  need("ModuleSlots.APIValidator", ModuleSlotsRegistered(ModulesID::APIValidator));
  need("ModuleSlots.WAF", ModuleSlotsRegistered(ModulesID::WAF));
  need("ModuleSlots.PII", ModuleSlotsRegistered(ModulesID::PII));
  need("ModuleSlots.DebugModule", ModuleSlotsRegistered(ModulesID::DebugModule));
  need("ModuleSlots.alertThrottling", ModuleSlotsRegistered(ModulesID::alertThrottling));
  need("ModuleSlots.Decryption", ModuleSlotsRegistered(ModulesID::Decryption));
  // This hook and the rules filter one below share a structure that WirePipeline and
  // WireRulesFilter each read, change and write back. Finding both filled shows that neither write
  // lost the other's.
  need("NormalizeHooks.DecryptionEnabled", static_cast<bool>(GetNormalizeHooks().DecryptionEnabled));
  need("ModuleSlots.StatsDataCollector", ModuleSlotsRegistered(ModulesID::StatsDataCollector));
  need("ModuleSlots.loggingEgressFilter", ModuleSlotsRegistered(ModulesID::loggingEgressFilter));
  need("APIConfigSource", APIConfigSourceSet());
  need("NormalizeHooks.RulesFilterDetectAppAndAction",
       static_cast<bool>(GetNormalizeHooks().RulesFilterDetectAppAndAction));
  need("ModulesPolicyHandoff", ModulesPolicyHandoffSet());

  // WirePersonalData fills the first of these slots and WireIdentity the two response code
  // overrides, of which the second sits in the merge's own table.
  const PipelineSeams& seams = Seams();
  need("PipelineSeams.getAPIPathParams", static_cast<bool>(seams.getAPIPathParams));
  need("PipelineSeams.ApplyPostMergeOverrideResponseCodeIfNeeded",
       static_cast<bool>(seams.ApplyPostMergeOverrideResponseCodeIfNeeded));
  need("MergeHooks.ApplyMergeTimeoutOrphanResponseCodeOverride",
       static_cast<bool>(MergeHooks().ApplyMergeTimeoutOrphanResponseCodeOverride));

  const ConnectorHooks connector = GetConnectorHooks();
  need("ConnectorHooks.update_sniffer_logging_level", static_cast<bool>(connector.update_sniffer_logging_level));

  const MetaDataServices& meta = GetMetaDataServices();
  need("MetaDataServices.smartDetectionReadAPIConfig", static_cast<bool>(meta.smartDetectionReadAPIConfig));
  need("MetaDataServices.smartDetectionUpdateHeadersToPopulate",
       static_cast<bool>(meta.smartDetectionUpdateHeadersToPopulate));
  need("MetaDataServices.smartDetectionUpdateMetaDataConfig",
       static_cast<bool>(meta.smartDetectionUpdateMetaDataConfig));
  need("MetaDataServices._getMetaDataFromLocation", static_cast<bool>(meta._getMetaDataFromLocation));
  need("MetaDataServices.metaDataParseGetAndCacheToken", static_cast<bool>(meta.metaDataParseGetAndCacheToken));
  need("MetaDataServices.metaDataUpdateRedactionList", static_cast<bool>(meta.metaDataUpdateRedactionList));
  need("MetaDataServices.metaDataGetTokenFieldValue", static_cast<bool>(meta.metaDataGetTokenFieldValue));
  need("MetaDataServices.metaDataGetUserInfo", static_cast<bool>(meta.metaDataGetUserInfo));
  need("MetaDataServices.IsValidUserId", static_cast<bool>(meta.IsValidUserId));
  need("MetaDataServices.OverrideResponseCode", static_cast<bool>(meta.OverrideResponseCode));
  need("MetaDataServices.metaDataLocationTypeToString", static_cast<bool>(meta.metaDataLocationTypeToString));
  need("MetaDataServices._metaDataTokenFormatToString", static_cast<bool>(meta._metaDataTokenFormatToString));
  const std::pair<const char*, const LocationCacheServices*> caches[] = {
      {"MetaDataServices.authSessionKeyCache", &meta.authSessionKeyCache},
      {"MetaDataServices.sessionKeyCache", &meta.sessionKeyCache},
      {"MetaDataServices.userIdCache", &meta.userIdCache},
      {"MetaDataServices.userRoleCache", &meta.userRoleCache},
  };
  // A cache counts as filled just when all four functions are set. One missing function, say Set
  // of userIdCache, reports the whole cache under its name and does not say which function it was.
  for (const auto& [name, c] : caches) need(name, c->ClearApp && c->Size && c->Get && c->Set);

  // The nine fields come from three separate registrations, in WireIntake, WireSensors and
  // WireStats; this copy shows them as they stand after the last.
  const StatsHooks stats = GetStatsHooks();
  need("StatsHooks.CreateSnifferSensorStats", static_cast<bool>(stats.CreateSnifferSensorStats));
  need("StatsHooks.SnifferStatsAccumulate", static_cast<bool>(stats.SnifferStatsAccumulate));
  need("StatsHooks.fill_sniffer_sensor_stats", static_cast<bool>(stats.fill_sniffer_sensor_stats));
  need("StatsHooks.FillSensorList", static_cast<bool>(stats.FillSensorList));
  need("StatsHooks.FillClearActionEnforcerStats", static_cast<bool>(stats.FillClearActionEnforcerStats));
  need("StatsHooks.FillParamModelStats", static_cast<bool>(stats.FillParamModelStats));
  need("StatsHooks.ClearParamModelStats", static_cast<bool>(stats.ClearParamModelStats));
  need("StatsHooks.DumpSnifferStats", static_cast<bool>(stats.DumpSnifferStats));
  need("StatsHooks.EnvoyMetricsText", static_cast<bool>(stats.EnvoyMetricsText));

  // These three are set through functions of their own, so each has its own query. WireIntake sets
  // the first two and WireIdentity the last.
  need("SnifferStatsHandler", SnifferStatsHandlerSet());
  need("NginxStatsHandler", NginxStatsHandlerSet());
  need("TraceDumpSessionCache", TraceDumpSessionCacheSet());
  return missing;
}

}  // namespace dorrik
