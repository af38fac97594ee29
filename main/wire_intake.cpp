/*
 * Connects the sources of log records to the start-up: the worker pool, the listeners and
 * consumers, the sniffer socket and the statistics handlers. Slots that need settings read Env
 * when they are called, since the wiring itself runs before the environment is read. The exit step
 * is wrapped as well: it stops the intake, waits for the workers and the sniffer records, calls
 * the exit step that was set before it, and then logs what is still unprocessed.
 */
#include "commands/command_table.h"
#include "commands/reply.h"
#include "core/http/exit_gate.h"
#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/run_mode.h"
#include "core/stats/stats_hooks.h"
#include "intake/aws/aws_lambda_accesslog_handler.h"
#include "intake/envoy/metrics_service.h"
#include "intake/kong/kong_downstream_handler.h"
#include "intake/nginx/nginx_accesslog_handler.h"
#include "intake/otlp/otlp_trace_handler.h"
#include "intake/sniffer/sniffer_batch.h"
#include "intake/sniffer/sniffer_stats.h"
#include "intake/sniffer/unix_socket_listener.h"
#include "intake/softwareag/softwareag_apigw_handler.h"
#include "intake/sqs_s3/aws_sqs_s3_log_consumer.h"
#include "intake/syslog/cef_udp_listener.h"
#include "intake/workers/log_worker_pool.h"
#include "main/wiring.h"
#include "pipeline/sensors/sensor_routes.h"
#include "pipeline/upload/connector.h"

namespace dorrik {
namespace {

OtlpTraceOptions OtlpTraceOptionsFromEnv() {
  OtlpTraceOptions o;
  if (const auto& p = Env.OtlpTracePort) {
    // The setting holds the port alone and the address leaves the host part empty: "4317" gives
    // ":4317".
    o.address = ":" + *p;
  } else {
    LInfo(nullptr, "otlp_trace_handler: service port not available defaulting to 9009");
    o.address = ":9009";
  }
  o.tls = Env.PluginTLSEnabled;
  return o;
}

SnifferOptions SnifferOptionsFromEnv() {
  SnifferOptions o;
  o.socket_path = Env.SnifferSocketPath;
  o.host_name = Env.HostName;
  o.sensor_instance = Env.SnifferSensorInstance;
  o.relay = ControllerMode == ControllerModeType::Relay;
  // Simulation needs both the relay mode and its own switch: in another controller mode it stays
  // off even with Env.F5SimulationEnabled set. The relay field has to be assigned first, as it is
  // read here.
  o.f5_simulation = o.relay && Env.F5SimulationEnabled;
  o.f5_source_key = Env.SimulationF5SourceKey;
  return o;
}

}  // namespace

void WireIntake(StartupSeams& seams) {
  // The settings are read by then: the pool starts after them.
  seams.startLogProcessorWorkerPool = [] {
    startLogProcessorWorkerPool({Env.MaxLogWorkerQueueSize, Env.MaxLogWorkerQueueBytes});
  };
  seams.init_kong_downstream = [] {
    KongDownstreamOptions o;
    o.port = Env.GenericLogHttpServicePort;
    o.tls = Env.PluginTLSEnabled;
    o.tls_client_auth = Env.PluginTLSClientAuthEnabled;
    init_kong_downstream(o);
  };
  seams.init_nginx_accesslog = [] {
    NginxAccessLogOptions o;
    o.port = Env.ExtAclNginxHttpServicePort;
    o.uri = Env.ExtAclNginxHttpServiceUri;
    o.stats_uri = Env.ExtAclNginxHttpStatsUri;
    o.liveness_path = Env.LivenessPath;
    o.readiness_path = Env.ReadinessPath;
    o.unified = Env.UnifiedNginxListener;
    o.tls = Env.PluginTLSEnabled;
    o.tls_client_auth = Env.PluginTLSClientAuthEnabled;
    init_nginx_accesslog(o);
  };
  seams.otlp_trace_handler = [] { otlp_trace_handler(OtlpTraceOptionsFromEnv()); };
  seams.init_aws_accesslog = [] { init_aws_accesslog({Env.AclAwsHttpServicePort}); };
  // Passed on directly because it takes no settings.
  seams.init_ag_apigw_downstream = init_ag_apigw_downstream;
  seams.InitMetricService = [] { InitMetricService({Env.EnvoyMetricsServicePort}); };
  // The settings are read by then: the intake tasks start after them.
  seams.init_cef_udp_listener = [] { syslog::init_cef_udp_listener({Env.CefUdp, Env.SyslogOrigin}); };
  seams.init_sqs_s3_log_consumer = [] { sqs_s3::init_sqs_s3_log_consumer({Env.SqsS3, Env.Aws}); };
  seams.init_unix_socket_listener = [] { init_unix_socket_listener(SnifferOptionsFromEnv()); };
  // The remote controller's replies steer the sniffer's logging mode.
  ConnectorHooks hooks;
  hooks.update_sniffer_logging_level = UpdateSnifferSensorLoggingLevel;
  SetConnectorHooks(std::move(hooks));
  // Statistics posts of the sniffer and serverless sensors, and what the
  // periodic statistics take of them (the relay side's own message, the
  // controller side's totals).
  SetSnifferStatsHandler(SnifferStatsHandler);
  SetNginxStatsHandler(nginx_stats);
  // Just the sniffer's fields are filled. WireSensors and WireStats register theirs in separate
  // calls, and MissingWiring later expects the fields of all three calls to be present together.
  StatsHooks stats;
  // The setting is negated: with DisableClearControllerStatsOnSend false, the function gets true.
  stats.CreateSnifferSensorStats = [] { CreateSnifferSensorStats(!Env.DisableClearControllerStatsOnSend); };
  stats.SnifferStatsAccumulate = SnifferStatsAccumulate;
  stats.fill_sniffer_sensor_stats = [](StatsHeader& msg) { msg.SensorStats = SnifferAccumulatedStatsJson(); };
  stats.DumpSnifferStats = DumpSnifferStats;
  RegisterStatsHooks(std::move(stats));
  // At exit the queued logs become records first, then the connectors drain.
  auto previous = seams.beforeExit;
  seams.beforeExit = [previous] {
    // Nothing more is taken; the requests already taken finish first, so
    // every post answered "OK" is in the queues before they drain.
    http::BeginExit();
    // Requests in progress are given two seconds; what is left over is logged and the exit goes
    // on.
    if (uint64_t left = http::WaitRequestsDone(std::chrono::seconds(2)); left != 0)
      LError(nullptr, "MAIN: exiting with ", left, " requests still being handled");
    WaitLogWorkersIdle(std::chrono::seconds(2));
    WaitSnifferRecordsIdle(std::chrono::seconds(2));
    // In WireAll's order this is the connector drain set by WireUpload, so it comes after the
    // workers have had their time to turn logs into records.
    if (previous) previous();
    if (size_t left = LogWorkerTasksPending(); left != 0) {
      // The pending count includes the tasks in hand: 5 pending with 2 in hand gives 3 queued. The
      // two are read one after the other, so in_hand can have grown past left; the test then gives
      // 0 where the unsigned subtraction would wrap to a huge number.
      const size_t in_hand = LogWorkerTasksInHand();
      LError(nullptr, "MAIN: exiting with ", LogWorkerRecordsQueued(), " records unprocessed in ",
             left > in_hand ? left - in_hand : 0, " queued log-processor worker tasks, and ", in_hand,
             " tasks still being processed");
    }
  };
  commands::RegisterCommand("dp-workerqueuenumber", [](const http::Request& rq, http::Response& rs) {
    // Shows which worker's queue a given address hashes to. The current worker count goes into the
    // hash, so the answer can differ between pool sizes.
    std::string ip = commands::restAPIGetArg(rq, "ipaddr");
    commands::ReplyJson(rs, 200,
                        "{\"worker_queue_number\":" + std::to_string(hashStringToWorker(ip, LogWorkerCount())) + "}");
  });
}

}  // namespace dorrik
