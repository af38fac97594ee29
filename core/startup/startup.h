// The start-up sequence of the process, in its fixed order.
//
// The frame lives in `core`, but most steps belong to higher layers (the
// intake listeners, the module registry, the command service). Those steps
// are seams: `main` fills a `StartupSeams` table, and a seam left empty does
// nothing and logs nothing.
//
// Seams marked [task] run on a thread of their own: they may serve for the
// life of the process or return at once; start-up never waits for them.
// The others run in line, in order.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dorrik {

struct StartupSeams {
  using Fn = std::function<void()>;

  Fn InitRemoteLogging;              // log-shipping hook, when configured
  Fn ReadEnvVariables;               // every environment setting, fixed order
  Fn startLogProcessorWorkerPool;    // unless TAP mode
  Fn SetAttrPrefix;                  // XML-to-map attribute prefix "-"
  std::function<bool()> CheckConfigReadiness;  // decides SaasEnqueueEnabled
  Fn initModulesInfra;               // module registry and phase lists
  Fn initModules;                    // init handlers of p1a, p1b, p2s, p2l
  std::function<void(bool initial, bool forced)> parsePolicy;
  std::function<void(const std::string& name, bool sequence_stamping)> create_queue;

  // Intake tasks started unless TAP mode [task], in this order.
  Fn init_envoy_downstream;
  Fn init_envoy_access_log_upstream;
  Fn init_nginx_downstream;
  Fn init_nginx_accesslog;
  Fn init_aws_accesslog;
  Fn init_sqs_s3_log_consumer;
  Fn otlp_trace_handler;
  Fn init_cef_udp_listener;          // always [task]
  Fn InitRestService;                // always [task]
  Fn InitProfiler;                   // always [task]
  Fn StartSaasConnectors;            // in line; starts its own tasks
  Fn StartLoggingConnectors;         // in line; starts its own tasks
  Fn init_kong_downstream;           // unless TAP mode [task]
  Fn init_ag_apigw_downstream;       // unless TAP mode [task]
  Fn InitMetricService;              // unless TAP mode [task]
  Fn init_unix_socket_listener;      // always [task]

  // The main loop's work.
  Fn defaultTimerFired;              // one tick of the module timer
  Fn beforeExit;                     // on SIGTERM, before the exit banner
};

// Runs steps 1 to 19 of the start-up. `run_task` starts a [task] seam; it
// defaults to a detached thread and is replaced in tests to record order.
void RunStartup(const StartupSeams& seams,
                const std::function<void(const char* name, const StartupSeams::Fn& fn)>& run_task = {});

// Names of the seams in the order the last RunStartup called or started them.
std::vector<std::string> StartupTrace();

}  // namespace dorrik
