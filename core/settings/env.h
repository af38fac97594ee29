// Process settings from the environment.
//
// Every setting is read once, at start-up, by `ReadEnvVariables`, in one
// fixed order, before any other task exists; afterwards the values are only
// read, so they need no locking. The only exceptions are the two connector
// counts, read by the connector start just before it creates its tasks, and
// the traffic-distribution priority list, which a global policy update may
// replace while the log workers read it (it is published atomically).
//
// Each reader logs what it found, or what it fell back to, in fixed words
// that operators search for; keep them as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/connector_settings.h"
#include "core/settings/decryption_settings.h"
#include "core/types/sensor_logging_mode.h"

namespace dorrik {

// The environment value, or nothing when the variable is not set at all
// (a set but empty variable gives an empty text).
std::optional<std::string> LookupEnv(const char* name);

// The UDP syslog intake's socket and worker pool.
struct CefUdpSettings {
  std::string ListenAddress = "0.0.0.0";  // CEF_UDP_LISTEN_ADDRESS; empty keeps the default
  std::string ListenPort = "514";         // CEF_UDP_LISTEN_PORT; empty keeps the default
  int64_t BufferSize = 272384;            // CEF_UDP_BUFFER_SIZE: the largest datagram taken whole
  int64_t MaxWorkers = 100;               // CEF_UDP_MAX_WORKERS
  int64_t QueueSize = 1000;               // CEF_UDP_QUEUE_SIZE: datagrams per worker queue
  // CEF_UDP_QUEUE_BYTES: datagram bytes all worker queues hold together.
  int64_t QueueBytes = int64_t{64} << 20;
  // CEF_UDP_SOCKET_BUFFER_BYTES: the kernel's receive buffer asked for the
  // socket, which holds a burst while the readers catch up.
  int64_t SocketBufferBytes = int64_t{16} << 20;
  int64_t Readers = 2;  // CEF_UDP_READERS: threads reading the socket
};

// What the AWS clients read of the standard AWS environment: the static
// keys, the shared files and profile, web identity, the container and
// instance-metadata sources of the credential chain, and the endpoint
// overrides. Secrets here are never logged.
struct AwsSettings {
  std::string AccessKeyId;      // AWS_ACCESS_KEY_ID
  std::string SecretAccessKey;  // AWS_SECRET_ACCESS_KEY
  std::string SessionToken;     // AWS_SESSION_TOKEN
  std::string Profile;          // AWS_PROFILE; empty: "default"
  std::string SharedCredentialsFile;  // AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials
  std::string ConfigFile;             // AWS_CONFIG_FILE, else $HOME/.aws/config
  std::string WebIdentityTokenFile;   // AWS_WEB_IDENTITY_TOKEN_FILE
  std::string RoleArn;                // AWS_ROLE_ARN (with the web identity)
  std::string RoleSessionName;        // AWS_ROLE_SESSION_NAME
  std::string ContainerRelativeUri;   // AWS_CONTAINER_CREDENTIALS_RELATIVE_URI
  std::string ContainerFullUri;       // AWS_CONTAINER_CREDENTIALS_FULL_URI
  std::string ContainerAuthToken;     // AWS_CONTAINER_AUTHORIZATION_TOKEN
  std::string ContainerAuthTokenFile; // AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
  bool Ec2MetadataDisabled = false;   // AWS_EC2_METADATA_DISABLED "true", any case
  std::string Ec2MetadataEndpoint = "http://169.254.169.254";  // AWS_EC2_METADATA_SERVICE_ENDPOINT
  std::string EndpointUrl;     // AWS_ENDPOINT_URL
  std::string EndpointUrlSqs;  // AWS_ENDPOINT_URL_SQS
  std::string EndpointUrlS3;   // AWS_ENDPOINT_URL_S3
  std::string EndpointUrlSts;  // AWS_ENDPOINT_URL_STS
};

// The SQS/S3 WAF-event intake, as set; the consumer checks the values and
// logs what it does with them when it starts.
struct SqsS3Settings {
  std::string QueueUrl;       // SQS_S3_LOG_QUEUE_URL
  std::string Region;         // SQS_S3_LOG_AWS_REGION
  std::string AssumeRoleArn;  // SQS_S3_ASSUME_ROLE_ARN
  std::optional<std::string> ExternalId;    // SQS_S3_EXTERNAL_ID
  std::optional<std::string> WaitTimeSecs;  // SQS_S3_WAIT_TIME_SECS
};

struct EnvSettings {
  // Identity.
  std::string HostName = "unknown";
  std::string TenantId;       // TENANT_ID
  std::string AppDomain;      // APPLICATION_DOMAIN
  std::string InternalKRNId;  // INTERNAL_KRN_ID

  // Run mode extras (the mode itself is ControllerMode, run_mode.h).
  bool F5SimulationEnabled = false;  // SIMULATION_MODE "f5", relay or normal mode

  // Sniffer.
  SensorLoggingModeType SnifferInitialLoggingMode = SensorLoggingModeType::Default;
  std::string SnifferSensorInstance;
  // The socket the capture sensor sends to (SNIFFER_SOCKET_PATH); only
  // daemons that share a host, as tests do, need another one.
  std::string SnifferSocketPath = "/tmp/suricata.socket";
  // The source key of simulated F5 records (SIMULATION_F5_SOURCE_KEY).
  std::string SimulationF5SourceKey = "8f14e45f-ceea-467f-a0e6-b2a5e3c1d2f4";
  int64_t SnifferHeartbeatIntervalSecs = 30;
  int64_t SnifferStatsIntervalSecs = 60;

  // TLS of the intake listeners.
  bool PluginTLSEnabled = false;
  bool PluginTLSClientAuthEnabled = false;

  // Feature switches.
  bool DisableServiceTagging = false;             // DISABLE_FEATURE_SERVICE_TAGGING
  bool DisableApiOnlyWhitelisting = false;        // DISABLE_FEATURE_API_ONLY_WHITELISTING
  bool DisableWafHeaderParamWhitelisting = false; // DISABLE_FEATURE_WAF_HEADER_PARAM_WHITELISTING
  bool DisableBuaOnController = false;            // DISABLE_FEATURE_BUA_ON_CONTROLLER
  bool ExternalEnforcer = false;                  // ENFORCER_TYPE non-empty

  // Queues and connectors.
  bool LoggingEndPointEnabled = false;  // LOGGING_URL non-empty
  uint64_t MaxSaasQueueHoldingCap = 16384;  // 0: no cap
  // MAX_SAAS_QUEUE_HOLDING_BYTES: the bytes the elements of each upload
  // queue may hold together (records weighed by ApproxHeldBytes); past it
  // the oldest are culled, counted. 0: no bound.
  static constexpr uint64_t kDefaultMaxSaasQueueHoldingBytes = uint64_t{128} << 20;
  uint64_t MaxSaasQueueHoldingBytes = kDefaultMaxSaasQueueHoldingBytes;
  int64_t MinBatchedSaasMsg = 16;
  int64_t LogMinBatchedSaasMsg = 16;
  int64_t SaasConnectorLimit = 50;
  int64_t LogConnectorLimit = 25;
  bool DisableSaasCompression = false;
  bool DisableClearControllerStatsOnSend = false;
  int64_t TransactionFlushWaitSec = 5;
  SaasConnectorSettings SaasConnector;
  LogConnectorSettings LogConnector;
  // The payload decryption module's, as set; the module applies its rules.
  DecryptionSettings Decryption;

  // Intake.
  int64_t MaxLogWorkerQueueSize = 8192;
  // MAX_LOG_WORKER_QUEUE_BYTES: the bytes of posted bodies that the log
  // workers' queues may hold together; past it a post is dropped as if
  // its queue were full.
  int64_t MaxLogWorkerQueueBytes = int64_t{256} << 20;
  // MAX_BUFFERED_REQUEST_BYTES: the bytes of request bodies that every
  // listener together may hold while reading them; past it a body is
  // refused with 503.
  int64_t MaxBufferedRequestBytes = int64_t{256} << 20;
  // MAX_BUFFERED_REQUEST_BYTES_PER_PEER and _PER_CONNECTION: the ceilings
  // of one peer's and one connection's bodies within that budget; 0 (unset)
  // is a quarter and a sixteenth of it.
  int64_t MaxBufferedRequestBytesPerPeer = 0;
  int64_t MaxBufferedRequestBytesPerConnection = 0;
  // MAX_LISTENER_CONNECTIONS: the connections each HTTP listener serves at
  // once; MAX_LISTENER_CONNECTIONS_PER_PEER: the share of them one peer may
  // hold, 0 (unset) a quarter of the cap.
  int64_t MaxListenerConnections = 10000;
  int64_t MaxListenerConnectionsPerPeer = 0;
  // The gRPC servers (9003, 9005, 9009): GRPC_IDLE_TIMEOUT_MS closes a
  // connection without calls, GRPC_MAX_CONCURRENT_STREAMS bounds the
  // streams of one connection, GRPC_MAX_CALLS the calls one service runs
  // at once (the server's threads follow it).
  static constexpr int64_t kDefaultGrpcIdleTimeoutMs = 120000;
  static constexpr int64_t kDefaultGrpcMaxConcurrentStreams = 100;
  static constexpr int64_t kDefaultGrpcMaxCalls = 1024;
  int64_t GrpcIdleTimeoutMs = kDefaultGrpcIdleTimeoutMs;
  int64_t GrpcMaxConcurrentStreams = kDefaultGrpcMaxConcurrentStreams;
  int64_t GrpcMaxCalls = kDefaultGrpcMaxCalls;
  std::vector<std::string> HostAttributionOrder;  // canonical header names
  std::string SyslogOrigin;                       // lower case
  CefUdpSettings CefUdp;
  SqsS3Settings SqsS3;
  AwsSettings Aws;
  bool UseInternalPathForApi = false;
  std::optional<std::string> GrpcLogServerPort;  // GRPC_LOG_SERVER_PORT, as set
  // The listeners' ports and routes, as set; each intake logs its default.
  std::optional<std::string> ExtAuthzHttpServicePort;       // EXT_AUTHZ_HTTP_SERVICE_PORT
  std::optional<std::string> ExtAuthzNginxHttpServicePort;  // EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT
  std::optional<std::string> ExtAuthzNginxHttpServiceUri;   // EXT_AUTHZ_NGINX_HTTP_SERVICE_URI
  bool ExtAuthzNginxDisableDefaultUri = false;  // EXT_AUTHZ_NGINX_DISABLE_DEFAULT_URI exactly "true"
  std::optional<std::string> ExtAclNginxHttpServicePort;    // EXT_ACL_NGINX_HTTP_SERVICE_PORT
  std::optional<std::string> ExtAclNginxHttpServiceUri;     // EXT_ACL_NGINX_HTTP_SERVICE_URI
  std::optional<std::string> ExtAclNginxHttpStatsUri;       // EXT_ACL_NGINX_HTTP_STATS_URI
  bool UnifiedNginxListener = false;             // UNIFIED_NGINX_LISTENER exactly "true"
  std::string LivenessPath = "/dp-health";       // LIVENESS_PATH, as set (also empty)
  std::string ReadinessPath = "/dp-ready";       // READINESS_PATH, as set (also empty)
  std::optional<std::string> GenericLogHttpServicePort;     // GENERIC_LOG_HTTP_SERVICE_PORT
  std::optional<std::string> OtlpTracePort;                 // OTLP_TRACE_PORT
  std::optional<std::string> AclAwsHttpServicePort;         // ACL_AWS_HTTP_SERVICE_PORT
  std::optional<std::string> EnvoyMetricsServicePort;       // ENVOY_METRICS_SERVICE_PORT
  std::string DpServerPort;  // DP_SERVER_PORT, the command service's; empty when unset
  std::string DpServerName;  // DP_SERVER_NAME
  std::string DpProfilerPort;        // DP_PROFILER_PORT, the profiler's; empty when unset
  std::string DpProfilerServerName;  // DP_PROFILER_SERVER_NAME
  bool DisableHttp2Listeners = false;  // DISABLE_HTTP2_LISTENERS, "true" in any case

  // TAP.
  std::string TapProfile;                      // lower case; empty when absent
  std::optional<std::string> TapRelayEndpoint;  // stored only

  // Firewall.
  bool BrackwinWafEnabled = true;
  std::string BrackwinWafDir = "/usr/local/tervolan-kelbrin/config/policies/global/waf4/";
  uint64_t ModsecUpdateCap = 10;
  uint32_t MaxThreads = 15;
  // BRACKWIN_USE_RE2: the firewall's own rx operator; on unless set to
  // anything but exactly "true". The value as set, for the start-up log.
  bool BrackwinUseRe2 = true;
  std::optional<std::string> BrackwinUseRe2Value;

  // Personal data. PII_API_KEY_VALUE: the analyzer service's API key; a
  // secret, never logged.
  std::string PIIApiKeyValue = "plumcat";
  // AUTH_LOCATION_CACHE_MAX_ENTRIES: the learned identity locations kept
  // per application and API id; only a decimal integer above 0 replaces
  // the default.
  int64_t AuthLocationCacheMaxEntries = 3;
  // SESSION_CACHE_MAX_ENTRIES: the sessions the session cache holds at
  // most; a new one past it takes out the least recently used. A decimal of
  // at least 1 replaces the default.
  static constexpr int64_t kDefaultSessionCacheMaxEntries = 200000;
  int64_t SessionCacheMaxEntries = kDefaultSessionCacheMaxEntries;

  // Test rewriting of JSON traffic into XML (TEST_XML) and SOAP (TEST_SOAP,
  // only together with TEST_XML); each on when its variable is set at all.
  bool TestXml = false;
  bool TestSoap = false;
};

// Written by ReadEnvVariables on the start-up task, read-only afterwards.
inline EnvSettings Env;

// The log-processor dispatch mechanisms, in the priority order of
// `TrafficDistributionPriority`.
enum class HashMechanism : uint8_t {
  QueueHashHeader = 0,  // "queue-hash-header"
  SensorIpAddr = 1,     // "sensor-ip-addr"
  ClientIpAddr = 2,     // "client-ip-addr"
  RoundRobin = 3,       // "round-robin"
};

// Up to four distinct mechanisms in priority order; no allocation.
struct HashMechanismList {
  uint8_t count = 0;
  HashMechanism items[4] = {};
  const HashMechanism* begin() const { return items; }
  const HashMechanism* end() const { return items + count; }
  size_t size() const { return count; }
  HashMechanism operator[](size_t i) const { return items[i]; }
  std::vector<HashMechanism> ToVector() const { return {begin(), end()}; }
};

// The list in force; default round-robin, queue-hash-header,
// client-ip-addr, sensor-ip-addr. One atomic load: read per dispatched
// entry.
HashMechanismList TrafficDistributionPriority();

// Rebuilds the priority list from names (trimmed, any case; repeats and
// unknown names skipped, the latter logged). An empty result keeps the list
// in force. Called at start and by the global policy update.
void UpdateTrafficDistributionPriorityList(const std::vector<std::string_view>& names);

// BYPASS, read first of all (the bypass points are set before anything
// starts); nothing when unset.
std::optional<std::string> ReadBypassSetting();

// Reads every setting in the fixed order. Also sets the start values of the
// global and app-domain configuration records.
void ReadEnvVariables();

// The connector task counts into Env.SaasConnectorLimit and
// Env.LogConnectorLimit, as the connector starts resolve them
// (SaasConnectorLimitOf, LogConnectorLimitOf).
void PopulateSaasConnectorLimit();
void PopulateLogConnectorLimit();

// True when both TENANT_ID and INTERNAL_KRN_ID are non-empty, or in relay
// or HAR-runner mode. Its result becomes SaasEnqueueEnabled.
bool CheckConfigReadiness();

// Tests: every setting back to its default, run mode included.
void ResetEnvSettingsForTest();

}  // namespace dorrik
