/*
 * Brings the process up in one fixed order: logging, process limits and heap, environment, modules
 * and policy, queues, then listeners and connectors. Steps come in as functions in StartupSeams;
 * `call` runs one inline, while `task` hands it to `run_task`, by default a detached thread of its
 * own. Each step that is set is recorded in a shared trace before it starts, so StartupTrace shows
 * the order of launching, not of finishing. Failures of the processor, descriptor and heap
 * settings are logged and start-up goes on.
 */
#include "core/startup/startup.h"

#include <mutex>
#include <thread>

#include "core/log/log.h"
#include "core/sync/thread_name.h"
#include "core/settings/run_mode.h"
#include "core/startup/build_info.h"
#include "core/startup/heap_settings.h"
#include "core/startup/heap_trim.h"
#include "core/startup/open_files.h"
#include "core/startup/processors.h"

namespace dorrik {
namespace {

std::mutex g_trace_mu;
std::vector<std::string> g_trace;

void Trace(const char* name) {
  std::lock_guard g(g_trace_mu);
  g_trace.emplace_back(name);
}

}  // namespace

std::vector<std::string> StartupTrace() {
  std::lock_guard g(g_trace_mu);
  return g_trace;
}

void RunStartup(const StartupSeams& s,
                const std::function<void(const char*, const StartupSeams::Fn&)>& run_task_in) {
  {
    // The inner scope releases the mutex before the first Trace, which locks it again and would
    // otherwise deadlock.
    std::lock_guard g(g_trace_mu);
    g_trace.clear();
  }
  auto run_task = run_task_in ? run_task_in : [](const char* name, const StartupSeams::Fn& fn) {
    // `fn` is captured by copy because the detached thread may outlive the caller's StartupSeams.
    // `name` is copied only as a pointer, so it must point to a string that lasts, such as the
    // literals passed below.
    std::thread([fn, name] {
      SetThreadName(name);
      fn();
    }).detach();
  };
  auto call = [](const char* name, const StartupSeams::Fn& fn) {
    // An unset step leaves no trace entry; calling an empty std::function would throw
    // std::bad_function_call.
    if (!fn) return;
    Trace(name);
    fn();
  };
  auto task = [&](const char* name, const StartupSeams::Fn& fn) {
    if (!fn) return;
    Trace(name);
    run_task(name, fn);
  };

  // 1-3: logging, banner, build details.
  log::InitDebugLogging();
  call("InitRemoteLogging", s.InitRemoteLogging);
  LError(nullptr, "=====Tervolan dorrik starting====");
  const auto& b = GetBuildDetails();
  LError(nullptr, "BUILD-DETAILS: DATE: ", b.date, " BUILDER: ", b.builder, " COMMIT_STRING: ", b.commit,
         " BUILD_NUMBER: ", b.build_number);

  // 4: processor count from the container's CPU quota.
  if (auto err = SetMaxProcsFromQuota()) LError(nullptr, "Failed to set maxprocs: ", *err);
  // Before any listener: idle clients must not run the process out of
  // descriptors at the common soft limit of 1024.
  if (auto err = RaiseOpenFilesLimit()) LError(nullptr, "MAIN: could not raise the open files limit: ", *err);
  // Before the pools start, so that every thread's arena keeps its pages.
  if (auto err = ConfigureHeap()) LError(nullptr, "MAIN: heap settings: ", *err);
  // This starts a thread that inherits the signal mask, so BlockAllSignals must have run by now,
  // or a SIGTERM could be delivered there and bypass the main loop.
  StartHeapWatch();

  // 6: environment settings (5, the static "/+" pattern, is compiled by its user).
  call("ReadEnvVariables", s.ReadEnvVariables);

  // 7-9.
  if (!TAPMode) call("startLogProcessorWorkerPool", s.startLogProcessorWorkerPool);
  call("SetAttrPrefix", s.SetAttrPrefix);
  if (s.CheckConfigReadiness) {
    Trace("CheckConfigReadiness");
    SaasEnqueueEnabled = s.CheckConfigReadiness();
  }

  // 10-11: module registry, init handlers, first policy load.
  call("initModulesInfra", s.initModulesInfra);
  call("initModules", s.initModules);
  if (s.parsePolicy) {
    Trace("parsePolicy");
    // Runs inline, so the first load has returned before the queues are created and the listener
    // tasks start.
    s.parsePolicy(true, false);
  }

  // 12: the connector queues.
  if (s.create_queue) {
    // Traced by hand, since `call` takes only functions without arguments; the queue's name tells
    // the entries apart.
    Trace("create_queue:SAAS_CONNECTOR_QUEUE");
    s.create_queue("SAAS_CONNECTOR_QUEUE", true);
    Trace("create_queue:LOG_CONNECTOR_QUEUE");
    s.create_queue("LOG_CONNECTOR_QUEUE", true);
  }

  // 13-18: listeners and connectors.
  if (!TAPMode) {
    task("init_envoy_downstream", s.init_envoy_downstream);
    task("init_envoy_access_log_upstream", s.init_envoy_access_log_upstream);
    task("init_nginx_downstream", s.init_nginx_downstream);
    task("init_nginx_accesslog", s.init_nginx_accesslog);
    task("init_aws_accesslog", s.init_aws_accesslog);
    task("init_sqs_s3_log_consumer", s.init_sqs_s3_log_consumer);
    task("otlp_trace_handler", s.otlp_trace_handler);
  }
  task("init_cef_udp_listener", s.init_cef_udp_listener);
  task("InitRestService", s.InitRestService);
  task("InitProfiler", s.InitProfiler);
  // Both connector starts run on this thread, so the tasks after them wait until they return.
  call("StartSaasConnectors", s.StartSaasConnectors);
  call("StartLoggingConnectors", s.StartLoggingConnectors);
  if (!TAPMode) {
    task("init_kong_downstream", s.init_kong_downstream);
    task("init_ag_apigw_downstream", s.init_ag_apigw_downstream);
    task("InitMetricService", s.InitMetricService);
  }
  task("init_unix_socket_listener", s.init_unix_socket_listener);

  // 19.
  if (s.create_queue) {
    Trace("create_queue:PII_CONNECTOR_QUEUE");
    s.create_queue("PII_CONNECTOR_QUEUE", false);
  }
}

}  // namespace dorrik
