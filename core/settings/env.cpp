/*
 * Turns the process environment into the global Env and the mode globals beside it.
 * ReadEnvVariables runs the Populate steps one after another; they fetch text through LookupEnv,
 * parse it and write their fields, and a value that does not parse falls back to a default or a
 * fixed number instead of stopping the start. Order matters: the controller mode is settled before
 * the TLS switches, and the connector settings come late because they take values already in Env.
 * The writes to Env take no lock, so they belong before the threads that read it. The hash
 * mechanism order lives outside Env in one atomic word, so it can be replaced while workers read
 * it.
 */
#include "core/http/headers.h"
#include "core/settings/env.h"

#include <unistd.h>

#include <cstdlib>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/settings/parse.h"
#include "core/settings/run_mode.h"
#include "core/stats/sniffer_mode.h"

namespace dorrik {
namespace {

using settings::ParseDecimal;
using settings::ParseUnsigned;
using settings::ReadCount;
using settings::ToLower;

// The priority list packed into one word so that readers on the log
// workers load it with a single atomic read: bits 0-2 the count, then two
// bits per mechanism.
constexpr uint32_t Pack(const std::vector<HashMechanism>& list) {
  // Two bits per entry means the enumerators must stay within 0 to 3, and three bits for the count
  // allow at most 7 entries. For mechanisms 1 and 2 the word is 2 | 1<<3 | 2<<5 = 74.
  // TrafficDistributionPriority undoes this layout, so change both together.
  uint32_t w = static_cast<uint32_t>(list.size());
  for (size_t i = 0; i < list.size(); ++i) w |= static_cast<uint32_t>(list[i]) << (3 + 2 * i);
  return w;
}
// Has to stay above g_priority: both are initialised in the order they appear in this file, and
// g_priority packs this list.
const std::vector<HashMechanism> kDefaultPriority = {HashMechanism::RoundRobin, HashMechanism::QueueHashHeader,
                                                      HashMechanism::ClientIpAddr, HashMechanism::SensorIpAddr};
// Readers get count and entries from the same load, so they see either the old order or the new
// one, never a mix.
std::atomic<uint32_t> g_priority{Pack(kDefaultPriority)};

// Case matters here: "True" and "TRUE" count as false, as do unset and empty. Swapping this for
// AnyCaseTrue changes which deployments have a switch on.
bool ExactTrue(const std::optional<std::string>& v) { return v && *v == "true"; }
bool AnyCaseTrue(const std::optional<std::string>& v) { return v && settings::EqualsIgnoreCase(*v, "true"); }
// Treats a variable that is set but empty like one that is unset. Steps that skip this test handle
// "" as a real value.
bool NonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// A template because it prints both the vector being built and the unpacked HashMechanismList, so
// both types must work in a range-for. The numbers are the enumerator values.
template <class List>
std::string PriorityText(const List& list) {
  std::vector<int> nums;
  for (auto m : list) nums.push_back(static_cast<int>(m));
  return text::Print(nums);
}

// A name longer than the buffer may be cut without a terminator, so the last byte is set to zero
// before the buffer is read as a string.
void ReadHostName() {
  char buf[256];
  if (gethostname(buf, sizeof buf) == 0) {
    buf[sizeof buf - 1] = '\0';
    Env.HostName = buf;
  } else {
    Env.HostName = "unknown";
  }
}

// The first match wins: DEBUG_MIRRORED, then HAR_RUNNER, then the remote controller's name, else
// Normal. With both DEBUG_MIRRORED and HAR_RUNNER set to "true", the mode is DebugMirrored and the
// rest is not looked at.
void PopulateMode() {
  if (ExactTrue(LookupEnv("DEBUG_MIRRORED"))) {
    ControllerMode = ControllerModeType::DebugMirrored;
    return;
  }
  if (ExactTrue(LookupEnv("HAR_RUNNER"))) {
    ControllerMode = ControllerModeType::HarRunner;
    LError(nullptr, "--------------------Controller in har runner mode --------------------");
    return;
  }
  // That the variable exists selects this branch; its content selects the mode, so a set but empty
  // name gives Normal. SIMULATION_MODE is read only in here and has no effect when the variable is
  // unset.
  if (auto remote = LookupEnv("REMOTE_CONTROLLER_SERVER_NAME")) {
    if (!remote->empty()) {
      ControllerMode = ControllerModeType::Relay;
      LError(nullptr, "--------------------Controller in relay mode--------------------");
    } else {
      ControllerMode = ControllerModeType::Normal;
    }
    if (auto sim = LookupEnv("SIMULATION_MODE")) {
      LError(nullptr, "SIMULATION_MODE: ", *sim);
      // Compared in lower case, so "F5" and "f5" both switch the simulation on and another value
      // switches it off.
      Env.F5SimulationEnabled = ToLower(*sim) == "f5";
    }
    return;
  }
  ControllerMode = ControllerModeType::Normal;
  LInfo(nullptr, "Couldnt read KRN MODE, using default");
}

// Empty variables leave the fields as they were. The last step runs even when no variable is set,
// so the mode in force is then the one Env already held.
void PopulateSnifferSensorEnv() {
  if (auto v = LookupEnv("SNIFFER_SENSOR_INITIAL_LOGGING_MODE"); NonEmpty(v)) {
    Env.SnifferInitialLoggingMode = GetSensorLoggingModeType(*v);
    LInfo(nullptr, "Sniffer Sensor Initial Logging Mode: ", SensorLoggingModeName(Env.SnifferInitialLoggingMode));
  }
  if (auto v = LookupEnv("SNIFFER_SENSOR_INSTANCE"); NonEmpty(v)) {
    Env.SnifferSensorInstance = *v;
    LInfo(nullptr, "Sniffer Sensor Instance: ", *v);
  }
  if (auto v = LookupEnv("SNIFFER_SOCKET_PATH"); NonEmpty(v)) Env.SnifferSocketPath = *v;
  if (auto v = LookupEnv("SIMULATION_F5_SOURCE_KEY"); NonEmpty(v)) Env.SimulationF5SourceKey = *v;
  // An interval that does not parse counts as 0.
  if (auto v = LookupEnv("SNIFFER_SENSOR_HB_INTERVAL_SECS"); NonEmpty(v))
    Env.SnifferHeartbeatIntervalSecs = ParseDecimal(*v).value_or(0);
  if (auto v = LookupEnv("SNIFFER_SENSOR_STATS_INTERVAL_SECS"); NonEmpty(v))
    Env.SnifferStatsIntervalSecs = ParseDecimal(*v).value_or(0);
  // The mode in force starts here; remote controllers change it later.
  SetSnifferLoggingMode(Env.SnifferInitialLoggingMode);
}

// A set but empty TENANT_ID is stored without an error here; CheckConfigReadiness is where an
// empty id counts as not configured.
void PopulateTenantId() {
  if (auto v = LookupEnv("TENANT_ID")) {
    Env.TenantId = *v;
    LTrace(nullptr, "Tenant ID set to:", *v);
  } else {
    LError(nullptr, "Couldnt read env TENANT_ID");
  }
}

void PopulateAppDomain() {
  if (auto v = LookupEnv("APPLICATION_DOMAIN")) {
    Env.AppDomain = *v;
    LTrace(nullptr, "AppDomain set to:", *v);
  } else {
    LError(nullptr, "Couldnt read env APPLICATION_DOMAIN");
  }
}

void PopulateInternalKRNId() {
  if (auto v = LookupEnv("INTERNAL_KRN_ID")) {
    Env.InternalKRNId = *v;
    LTrace(nullptr, "InternalKRNID ID set to:", *v);
  } else {
    LError(nullptr, "Couldnt read env INTERNAL_KRN");
  }
}

// Only an unset variable leaves the target alone. An empty one still goes to ReadCount, and if
// that refuses the text the limit becomes 16, which the trace line below then reports.
void PopulateBatchingLimitOf(const char* name, int64_t& target) {
  auto v = LookupEnv(name);
  if (!v) return;
  std::string err;
  if (!ReadCount(*v, target, err)) {
    LError(nullptr, "Invalid ", name, " provided, err:", err);
    target = 16;
  }
  LTrace(nullptr, name, " set to :", target);
}

void PopulateBatchingLimit() { PopulateBatchingLimitOf("MIN_BATCHED_SAAS_MSG", Env.MinBatchedSaasMsg); }
void PopulateLogBatchingLimit() { PopulateBatchingLimitOf("LOG_MIN_BATCHED_SAAS_MSG", Env.LogMinBatchedSaasMsg); }

void PopulateCompressionConfig() {
  if (auto v = LookupEnv("DISABLE_SAAS_COMPRESSION")) {
    // Exactly "true" turns compression off; "TRUE" or "1" leaves it on.
    Env.DisableSaasCompression = *v == "true";
    LInfo(nullptr, "DisableSaasCompression set to :", Env.DisableSaasCompression);
  } else {
    LInfo(nullptr, "Couldnt read env DISABLE_SAAS_COMPRESSION, compression will be enabled");
  }
}

void PopulateClearDebugStatsonSend() {
  if (auto v = LookupEnv("DISABLE_CLEAR_CONTROLLER_STATS_ON_SEND")) {
    Env.DisableClearControllerStatsOnSend = *v == "true";
    LInfo(nullptr, "DisableClearControllerStatsOnSend set to :", Env.DisableClearControllerStatsOnSend);
  }
}

// Unset or unparsable text leaves the wait as Env holds it, because the field is written only once
// ParseDecimal has returned a number.
void PopulateTransactionFlushWaitSec() {
  auto v = LookupEnv("TRANSACTION_FLUSH_WAIT");
  if (!v) {
    LInfo(nullptr, "Couldnt read env TRANSACTION_FLUSH_WAIT, defaulting to:", Env.TransactionFlushWaitSec);
    return;
  }
  std::string err;
  if (auto n = ParseDecimal(*v, &err)) {
    Env.TransactionFlushWaitSec = *n;
    LTrace(nullptr, "TRANSACTION_FLUSH_WAIT set to :", *n);
  } else {
    LError(nullptr, "Invalid TRANSACTION_FLUSH_WAIT provided, defaulting, err:", err);
  }
}

// An explicit cap wins outright and the TAP variables are then not consulted. Otherwise the base
// of 16384 is lowered for TAP setups: TAP_PROFILE=Low gives 1024, and a TAP_INTERFACE without a
// profile gives 2048.
void PopulateMaxSaasQueueHoldingCap() {
  if (auto v = LookupEnv("MAX_SAAS_QUEUE_HOLDING_CAP")) {
    // Text that does not parse gives 16384, even with a TAP profile set. A parsed 0 is kept as 0,
    // since value_or replaces only a failed parse.
    Env.MaxSaasQueueHoldingCap = ParseUnsigned(*v).value_or(16384);
    LError(nullptr, "MAX_SAAS_QUEUE_HOLDING_CAP set to :", Env.MaxSaasQueueHoldingCap);
    return;
  }
  Env.MaxSaasQueueHoldingCap = 16384;
  if (auto profile = LookupEnv("TAP_PROFILE")) {
    std::string p = ToLower(*profile);
    if (p == "low") {
      Env.MaxSaasQueueHoldingCap = 1024;
    } else if (p == "medium") {
      Env.MaxSaasQueueHoldingCap = 2048;
    } else if (p == "performance") {
      Env.MaxSaasQueueHoldingCap = 4096;
    } else {
      // Reached by an empty TAP_PROFILE as well, because the outer test asks only whether the
      // variable exists.
      Env.MaxSaasQueueHoldingCap = 2048;
      LInfo(nullptr, "TAP_PROFILE is set but unrecognized, keeping MAX_SAAS_QUEUE_HOLDING_CAP as:", 2048);
    }
  } else if (NonEmpty(LookupEnv("TAP_INTERFACE"))) {
    Env.MaxSaasQueueHoldingCap = 2048;
    LInfo(nullptr, "TAP_INTERFACE is defined, but not profile, setting MAX_SAAS_QUEUE_HOLDING_CAP to 2048");
  }
}

// 0 switches the bound off, as it does the holding cap; a value that is
// not a number keeps the default.
void PopulateMaxSaasQueueHoldingBytes() {
  // The default is written first, so the early return for an unset or empty variable and the
  // failed parse both end on it, whatever an earlier read had stored.
  Env.MaxSaasQueueHoldingBytes = EnvSettings::kDefaultMaxSaasQueueHoldingBytes;
  auto v = LookupEnv("MAX_SAAS_QUEUE_HOLDING_BYTES");
  if (!NonEmpty(v)) return;
  std::string err;
  if (auto n = ParseUnsigned(*v, &err)) {
    Env.MaxSaasQueueHoldingBytes = *n;
    LError(nullptr, "MAX_SAAS_QUEUE_HOLDING_BYTES set to :", *n);
  } else {
    LError(nullptr, "Invalid MAX_SAAS_QUEUE_HOLDING_BYTES provided, defaulting to ",
           EnvSettings::kDefaultMaxSaasQueueHoldingBytes, ", err:", err);
  }
}

// The WAF is on unless the variable is set to something other than "true": unset means on, while
// "TRUE", "1" and the empty string all mean off.
void PopulateModsecEnv() {
  if (auto v = LookupEnv("BRACKWIN_WAF")) {
    Env.BrackwinWafEnabled = *v == "true";
    LError(nullptr, "BRACKWIN_WAF defined and used:", *v, " Value: ", Env.BrackwinWafEnabled);
  } else {
    Env.BrackwinWafEnabled = true;
    LError(nullptr, "BRACKWIN_WAF not defined and used:", " Value: ", Env.BrackwinWafEnabled);
  }
  if (Env.BrackwinWafEnabled) {
    if (auto dir = LookupEnv("BRACKWIN_WAF_DIR")) Env.BrackwinWafDir = *dir;
    LError(nullptr, "BRACKWIN_WAF Dir: ", Env.BrackwinWafDir);
  } else {
    // With the WAF off the directory is emptied, so no path remains in Env beside a disabled
    // switch.
    Env.BrackwinWafDir.clear();
  }
  // The raw text is kept next to the resolved switch, which lets a reader tell an unset variable
  // from an explicit "true"; both give BrackwinUseRe2 = true.
  Env.BrackwinUseRe2Value = LookupEnv("BRACKWIN_USE_RE2");
  Env.BrackwinUseRe2 = !Env.BrackwinUseRe2Value || *Env.BrackwinUseRe2Value == "true";
  if (auto v = LookupEnv("MODSEC_UPDATE_CAP")) {
    if (auto n = ParseUnsigned(*v)) {
      Env.ModsecUpdateCap = *n;
      LError(nullptr, "MODSEC_UPDATE_CAP set to :", *n);
    } else {
      Env.ModsecUpdateCap = 10;
      LInfo(nullptr, "Couldnt read env MODSEC_UPDATE_CAP, defaulting:", 10);
    }
  } else {
    LInfo(nullptr, "No env MODSEC_UPDATE_CAP defined, defaulting:", 10);
  }
}

void PopulateTAPModeEnv() {
  // Existence alone turns TAP mode on, even with an empty value, and this step never turns it off.
  // The queue cap's TAP_INTERFACE test differs: it wants a non-empty value.
  if (LookupEnv("TAP_INTERFACE")) {
    TAPMode = true;
  } else {
    LError(nullptr, "env TAP_INTERFACE not configured, not starting listener");
  }
  // Stored in lower case, so code comparing Env.TapProfile has to use lower-case names.
  if (auto v = LookupEnv("TAP_PROFILE")) Env.TapProfile = ToLower(*v);
  Env.TapRelayEndpoint = LookupEnv("TAP_MODE_RELAY_ENDPOINT");
  if (!Env.TapRelayEndpoint) LInfo(nullptr, "Couldnt read TAP_MODE_RELAY_ENDPOINT");
}

// The test rewriting switches: each on when its variable exists at all.
void TestInit() {
  Env.TestXml = LookupEnv("TEST_XML").has_value();
  Env.TestSoap = LookupEnv("TEST_SOAP").has_value();
  LError(nullptr, "TEST_XML enabled?", Env.TestXml);
  LError(nullptr, "TEST_SOAP endabled?", Env.TestSoap);
}

// Depends on ControllerMode, so PopulateMode must have run. Run earlier, a relay would still look
// like the mode set before and could keep TLS on.
void PopulateTLSEnv() {
  auto read_switch = [](const char* name, bool& target) {
    auto v = LookupEnv(name);
    if (!v) return;
    target = *v == "true" && ControllerMode != ControllerModeType::Relay;
  };
  read_switch("TLS_ENABLED_FOR_PLUGINS", Env.PluginTLSEnabled);
  read_switch("TLS_CLIENT_AUTH", Env.PluginTLSClientAuthEnabled);
  // The relay forwards raw sniffer records and never serves TLS itself.
  if (ControllerMode == ControllerModeType::Relay) {
    Env.PluginTLSEnabled = false;
    Env.PluginTLSClientAuthEnabled = false;
  }
  auto cert_dir = LookupEnv("CERT_DIR").value_or("/certs");
  LError(nullptr, "CertDir: ", cert_dir, " :PluginTLSEnabled: ", Env.PluginTLSEnabled,
         " PluginTLSClientAuthEnabled:", Env.PluginTLSClientAuthEnabled);
}

// Written on each read, so an unset variable resets the switch to false.
void PopulateAPIMapping() { Env.UseInternalPathForApi = ExactTrue(LookupEnv("USE_INTERNAL_PATH_FOR_API")); }

// Sets the flag but does not clear it: a later read without LOGGING_URL leaves an earlier true in
// place.
void PopulateLoggingEndPointEnabled() {
  if (NonEmpty(LookupEnv("LOGGING_URL"))) {
    Env.LoggingEndPointEnabled = true;
    LInfo(nullptr, "Logging to non-default enabled");
  }
}

void PopulateHostAttributionOrder() {
  auto v = LookupEnv("HOST_ATTIBUTION_ORDER");
  if (!NonEmpty(v)) return;
  // A configured list replaces the one held so far instead of adding to it. The order of the names
  // is kept, with the blanks around each one trimmed before it is canonicalised.
  Env.HostAttributionOrder.clear();
  for (auto name : settings::Split(*v, ','))
    Env.HostAttributionOrder.push_back(http::CanonicalHeaderName(settings::TrimSpace(name)));
}

// These switches accept "true" in any letter case. ExternalEnforcer is different: any non-empty
// ENFORCER_TYPE turns it on, including "false".
void PopulateFeatureEnv() {
  Env.DisableServiceTagging = AnyCaseTrue(LookupEnv("DISABLE_FEATURE_SERVICE_TAGGING"));
  Env.DisableApiOnlyWhitelisting = AnyCaseTrue(LookupEnv("DISABLE_FEATURE_API_ONLY_WHITELISTING"));
  Env.DisableWafHeaderParamWhitelisting = AnyCaseTrue(LookupEnv("DISABLE_FEATURE_WAF_HEADER_PARAM_WHITELISTING"));
  Env.DisableBuaOnController = AnyCaseTrue(LookupEnv("DISABLE_FEATURE_BUA_ON_CONTROLLER"));
  Env.ExternalEnforcer = NonEmpty(LookupEnv("ENFORCER_TYPE"));
}

void PopulateTrafficDistributionHashMechanism() {
  auto v = LookupEnv("TRAFFIC_DISTRIBUTION_HASH_MECHANISM");
  if (!NonEmpty(v)) return;
  LError(nullptr, "Traffic Distribution Hash Mechanism: ", *v);
  // The names are passed as string_views, so v has to stay alive until the call returns. It does
  // not return the outcome; a list with no valid name leaves the current order in force.
  UpdateTrafficDistributionPriorityList(settings::Split(*v, ','));
}

void PopulateMaxLogWorkerQueueSize() {
  auto v = LookupEnv("MAX_LOG_WORKER_QUEUE_SIZE");
  if (!NonEmpty(v)) return;
  LError(nullptr, "MaxLogWorkerQueueSize: ", *v);
  std::string err;
  // A refused value ends at 8192 whatever the field held before, since the fallback is assigned
  // explicitly.
  if (!ReadCount(*v, Env.MaxLogWorkerQueueSize, err)) {
    LError(nullptr, "Invalid MAX_LOG_WORKER_QUEUE_SIZE provided, defaulting, err:", err);
    Env.MaxLogWorkerQueueSize = 8192;
  }
}

void PopulateMaxLogWorkerQueueBytes() {
  auto v = LookupEnv("MAX_LOG_WORKER_QUEUE_BYTES");
  if (!NonEmpty(v)) return;
  LError(nullptr, "MaxLogWorkerQueueBytes: ", *v);
  std::string err;
  if (!ReadCount(*v, Env.MaxLogWorkerQueueBytes, err)) {
    LError(nullptr, "Invalid MAX_LOG_WORKER_QUEUE_BYTES provided, defaulting, err:", err);
    // 256 << 20 is 268435456 bytes, 256 MiB. The int64_t operand keeps the shift in 64 bits, so a
    // larger figure put here would not overflow an int.
    Env.MaxLogWorkerQueueBytes = int64_t{256} << 20;
  }
}

void PopulateMaxBufferedRequestBytes() {
  auto v = LookupEnv("MAX_BUFFERED_REQUEST_BYTES");
  if (!NonEmpty(v)) return;
  LError(nullptr, "MaxBufferedRequestBytes: ", *v);
  std::string err;
  if (!ReadCount(*v, Env.MaxBufferedRequestBytes, err)) {
    LError(nullptr, "Invalid MAX_BUFFERED_REQUEST_BYTES provided, defaulting, err:", err);
    Env.MaxBufferedRequestBytes = int64_t{256} << 20;
  }
}

// A limit of the listeners that is unset (0, the default share) unless
// the setting holds a count of at least 1.
void PopulateListenerLimit(const std::optional<std::string>& v, const char* name, const char* label,
                           int64_t& target, int64_t fallback) {
  // Unset and empty both leave the target as it is; the fallback is used only for text that
  // ReadCount refuses.
  if (!NonEmpty(v)) return;
  LError(nullptr, label, *v);
  std::string err;
  if (!ReadCount(*v, target, err)) {
    LError(nullptr, "Invalid ", name, " provided, defaulting, err:", err);
    target = fallback;
  }
}

// Three of the limits fall back to 0, which stands for the default share, while the total of
// connections falls back to a real number, 10000.
void PopulateListenerLimits() {
  PopulateListenerLimit(LookupEnv("MAX_BUFFERED_REQUEST_BYTES_PER_PEER"), "MAX_BUFFERED_REQUEST_BYTES_PER_PEER",
                        "MaxBufferedRequestBytesPerPeer: ", Env.MaxBufferedRequestBytesPerPeer, 0);
  PopulateListenerLimit(LookupEnv("MAX_BUFFERED_REQUEST_BYTES_PER_CONNECTION"),
                        "MAX_BUFFERED_REQUEST_BYTES_PER_CONNECTION", "MaxBufferedRequestBytesPerConnection: ",
                        Env.MaxBufferedRequestBytesPerConnection, 0);
  PopulateListenerLimit(LookupEnv("MAX_LISTENER_CONNECTIONS"), "MAX_LISTENER_CONNECTIONS",
                        "MaxListenerConnections: ", Env.MaxListenerConnections, 10000);
  PopulateListenerLimit(LookupEnv("MAX_LISTENER_CONNECTIONS_PER_PEER"), "MAX_LISTENER_CONNECTIONS_PER_PEER",
                        "MaxListenerConnectionsPerPeer: ", Env.MaxListenerConnectionsPerPeer, 0);
}

// A count setting of the gRPC servers: a bad value keeps the default.
void PopulateGrpcCount(const char* name, const std::optional<std::string>& v, int64_t& target, int64_t fallback) {
  if (!NonEmpty(v)) return;
  std::string err;
  if (!ReadCount(*v, target, err)) {
    // Assigned before the log line, so a refused value cannot linger in the setting.
    target = fallback;
    LError(nullptr, "Invalid ", name, " provided, defaulting to ", fallback, ", err:", err);
    return;
  }
  LInfo(nullptr, name, " set to: ", target);
}

void PopulateGrpcLimits() {
  PopulateGrpcCount("GRPC_IDLE_TIMEOUT_MS", LookupEnv("GRPC_IDLE_TIMEOUT_MS"), Env.GrpcIdleTimeoutMs,
                    EnvSettings::kDefaultGrpcIdleTimeoutMs);
  PopulateGrpcCount("GRPC_MAX_CONCURRENT_STREAMS", LookupEnv("GRPC_MAX_CONCURRENT_STREAMS"),
                    Env.GrpcMaxConcurrentStreams, EnvSettings::kDefaultGrpcMaxConcurrentStreams);
  PopulateGrpcCount("GRPC_MAX_CALLS", LookupEnv("GRPC_MAX_CALLS"), Env.GrpcMaxCalls, EnvSettings::kDefaultGrpcMaxCalls);
}

// Lower case is stored, so "F5" becomes "f5". The empty string stands for the default parsing, and
// an unset variable restores it.
void PopulateSyslogOrigin() {
  if (auto v = LookupEnv("SYSLOG_ORIGIN"); NonEmpty(v)) {
    Env.SyslogOrigin = ToLower(*v);
    LError(nullptr, "SYSLOG_ORIGIN set to: ", Env.SyslogOrigin);
  } else {
    Env.SyslogOrigin.clear();
    LInfo(nullptr, "SYSLOG_ORIGIN not set, using default syslog parsing");
  }
}

// The numbers keep their default when they do not parse or are below 1:
// no workers, no queue room or no buffer would leave the intake dead or
// spinning.
void PopulateCefUdpEnv() {
  CefUdpSettings& c = Env.CefUdp;
  // Starts from a fresh struct, so settings from an earlier read do not survive and the value kept
  // after a bad number is the struct's own default.
  c = CefUdpSettings{};
  if (auto v = LookupEnv("CEF_UDP_LISTEN_ADDRESS"); NonEmpty(v)) c.ListenAddress = *v;
  if (auto v = LookupEnv("CEF_UDP_LISTEN_PORT"); NonEmpty(v)) c.ListenPort = *v;
  auto read_count = [](const char* name, int64_t& target) {
    if (auto v = LookupEnv(name)) {
      std::string err;
      // The message prints the target after the failed read, so it relies on ReadCount leaving the
      // target alone when it refuses the text.
      if (!ReadCount(*v, target, err)) LError(nullptr, "Invalid ", name, " provided, defaulting to ", target, ", err:", err);
    }
  };
  read_count("CEF_UDP_BUFFER_SIZE", c.BufferSize);
  read_count("CEF_UDP_MAX_WORKERS", c.MaxWorkers);
  read_count("CEF_UDP_QUEUE_SIZE", c.QueueSize);
  read_count("CEF_UDP_QUEUE_BYTES", c.QueueBytes);
  read_count("CEF_UDP_SOCKET_BUFFER_BYTES", c.SocketBufferBytes);
  read_count("CEF_UDP_READERS", c.Readers);
}

// The first three fields turn unset into "", while ExternalId and WaitTimeSecs stay optional so
// that unset and empty remain distinct.
void PopulateSqsS3Env() {
  SqsS3Settings& q = Env.SqsS3;
  q = SqsS3Settings{};
  q.QueueUrl = LookupEnv("SQS_S3_LOG_QUEUE_URL").value_or("");
  q.Region = LookupEnv("SQS_S3_LOG_AWS_REGION").value_or("");
  q.AssumeRoleArn = LookupEnv("SQS_S3_ASSUME_ROLE_ARN").value_or("");
  q.ExternalId = LookupEnv("SQS_S3_EXTERNAL_ID");
  q.WaitTimeSecs = LookupEnv("SQS_S3_WAIT_TIME_SECS");
}

// Gathers the raw inputs for AWS credentials and endpoints without choosing between them. Through
// get, unset and empty look the same. The metadata endpoint is overwritten only by a non-empty
// value, so the struct's default survives otherwise.
void PopulateAwsEnv() {
  AwsSettings& a = Env.Aws;
  a = AwsSettings{};
  auto get = [](const char* name) { return LookupEnv(name).value_or(""); };
  a.AccessKeyId = get("AWS_ACCESS_KEY_ID");
  a.SecretAccessKey = get("AWS_SECRET_ACCESS_KEY");
  a.SessionToken = get("AWS_SESSION_TOKEN");
  a.Profile = get("AWS_PROFILE");
  std::string home = get("HOME");
  a.SharedCredentialsFile = get("AWS_SHARED_CREDENTIALS_FILE");
  // An explicit path wins. With HOME=/home/app and no path given, the file is
  // /home/app/.aws/credentials; without HOME the field stays empty instead of becoming a path from
  // the root.
  if (a.SharedCredentialsFile.empty() && !home.empty()) a.SharedCredentialsFile = home + "/.aws/credentials";
  a.ConfigFile = get("AWS_CONFIG_FILE");
  if (a.ConfigFile.empty() && !home.empty()) a.ConfigFile = home + "/.aws/config";
  a.WebIdentityTokenFile = get("AWS_WEB_IDENTITY_TOKEN_FILE");
  a.RoleArn = get("AWS_ROLE_ARN");
  a.RoleSessionName = get("AWS_ROLE_SESSION_NAME");
  a.ContainerRelativeUri = get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  a.ContainerFullUri = get("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  a.ContainerAuthToken = get("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  a.ContainerAuthTokenFile = get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  a.Ec2MetadataDisabled = AnyCaseTrue(LookupEnv("AWS_EC2_METADATA_DISABLED"));
  if (auto v = LookupEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT"); NonEmpty(v)) a.Ec2MetadataEndpoint = *v;
  a.EndpointUrl = get("AWS_ENDPOINT_URL");
  a.EndpointUrlSqs = get("AWS_ENDPOINT_URL_SQS");
  a.EndpointUrlS3 = get("AWS_ENDPOINT_URL_S3");
  a.EndpointUrlSts = get("AWS_ENDPOINT_URL_STS");
}

void PopulateMaxThreads() {
  if (auto v = LookupEnv("MAX_THREADS")) {
    // The range is checked before the cast: 4294967296 would otherwise wrap to 0. Values outside
    // it, or not a number, leave MaxThreads as it was.
    if (auto n = ParseDecimal(*v); n && *n >= 0 && *n <= UINT32_MAX) Env.MaxThreads = static_cast<uint32_t>(*n);
  }
  LError(nullptr, "MaxThreads: ", Env.MaxThreads);
}

void PopulateSessionCacheMaxEntries() {
  auto v = LookupEnv("SESSION_CACHE_MAX_ENTRIES");
  if (!NonEmpty(v)) return;
  std::string err;
  if (!ReadCount(*v, Env.SessionCacheMaxEntries, err)) {
    Env.SessionCacheMaxEntries = EnvSettings::kDefaultSessionCacheMaxEntries;
    LError(nullptr, "Invalid SESSION_CACHE_MAX_ENTRIES provided, defaulting to ", Env.SessionCacheMaxEntries,
           ", err:", err);
    return;
  }
  LInfo(nullptr, "SESSION_CACHE_MAX_ENTRIES set to: ", Env.SessionCacheMaxEntries);
}

void PopulateAuthLocationCacheMaxEntries() {
  if (auto v = LookupEnv("AUTH_LOCATION_CACHE_MAX_ENTRIES")) {
    // Zero, negative and unparsable values are ignored without a log line, and the existing size
    // stays.
    if (auto n = ParseDecimal(*v); n && *n > 0) Env.AuthLocationCacheMaxEntries = *n;
  }
}

}  // namespace

// Copies the text at once, because the pointer from getenv may stop being valid when the
// environment changes. An empty variable gives an engaged optional, so callers that want it
// treated as unset must test for that.
std::optional<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

HashMechanismList TrafficDistributionPriority() {
  // Acquire pairs with the release store in the update. For the word 74: count 74 & 7 = 2, then
  // (74 >> 3) & 3 = 1 and (74 >> 5) & 3 = 2.
  uint32_t w = g_priority.load(std::memory_order_acquire);
  HashMechanismList list;
  list.count = static_cast<uint8_t>(w & 7);
  for (uint32_t i = 0; i < list.count; ++i) list.items[i] = static_cast<HashMechanism>((w >> (3 + 2 * i)) & 3);
  return list;
}

// Builds the whole new order aside and publishes it with one store. Unknown names are logged and
// skipped, and a repeated name keeps its first place, so the list has at most four entries and
// fits the packed word.
void UpdateTrafficDistributionPriorityList(const std::vector<std::string_view>& names) {
  // The position in this array is cast straight to HashMechanism, so the order must follow the
  // enumerator values. Reordering either one alone would silently select the wrong mechanism.
  static constexpr std::string_view kNames[] = {"queue-hash-header", "sensor-ip-addr", "client-ip-addr",
                                                "round-robin"};
  std::vector<HashMechanism> list;
  for (auto raw : names) {
    std::string name = ToLower(settings::TrimSpace(raw));
    int found = -1;
    for (int i = 0; i < 4; ++i)
      if (name == kNames[i]) found = i;
    if (found < 0) {
      LError(nullptr, "Invalid hash mechanism: ", name);
      continue;
    }
    auto m = static_cast<HashMechanism>(found);
    bool seen = false;
    for (auto e : list) seen = seen || e == m;
    if (seen) continue;
    list.push_back(m);
    LError(nullptr, "Traffic Distribution Hash Mechanism: ", name, "(", found, ") added");
  }
  LInfo(nullptr, "Traffic Distribution Hash Mechanism List: ", PriorityText(list));
  // An empty result is not published, since a word with count 0 would leave readers without a
  // mechanism. For "round-robin, bogus, ROUND-ROBIN" the list is just 3 and the word 1 | 3<<3 =
  // 25.
  if (!list.empty()) g_priority.store(Pack(list), std::memory_order_release);
  LInfo(nullptr, "Traffic Distribution Hash Mechanism Priority Order: ", PriorityText(TrafficDistributionPriority()));
}

std::optional<std::string> ReadBypassSetting() { return LookupEnv("BYPASS"); }

// Keep PopulateMode ahead of PopulateTLSEnv, which reads ControllerMode, and keep the steps that
// fill the names, batching limits and compression switch ahead of the connector settings at the
// end.
void ReadEnvVariables() {
  ReadHostName();
  PopulateMode();
  PopulateSnifferSensorEnv();
  PopulateTenantId();
  PopulateAppDomain();
  InitAppDomainConfig();
  InitGlobalConfig();
  PopulateInternalKRNId();
  PopulateBatchingLimit();
  PopulateLogBatchingLimit();
  PopulateCompressionConfig();
  PopulateClearDebugStatsonSend();
  PopulateTransactionFlushWaitSec();
  PopulateMaxSaasQueueHoldingCap();
  PopulateMaxSaasQueueHoldingBytes();
  PopulateModsecEnv();
  PopulateTAPModeEnv();
  TestInit();
  PopulateTLSEnv();
  PopulateAPIMapping();
  PopulateLoggingEndPointEnabled();
  PopulateHostAttributionOrder();
  PopulateFeatureEnv();
  PopulateTrafficDistributionHashMechanism();
  PopulateMaxLogWorkerQueueSize();
  PopulateMaxLogWorkerQueueBytes();
  PopulateMaxBufferedRequestBytes();
  PopulateListenerLimits();
  PopulateGrpcLimits();
  PopulateSyslogOrigin();
  PopulateCefUdpEnv();
  PopulateSqsS3Env();
  PopulateAwsEnv();
  PopulateMaxThreads();
  Env.GrpcLogServerPort = LookupEnv("GRPC_LOG_SERVER_PORT");
  if (auto key = LookupEnv("PII_API_KEY_VALUE")) Env.PIIApiKeyValue = *key;
  PopulateAuthLocationCacheMaxEntries();
  PopulateSessionCacheMaxEntries();
  Env.ExtAuthzHttpServicePort = LookupEnv("EXT_AUTHZ_HTTP_SERVICE_PORT");
  Env.ExtAuthzNginxHttpServicePort = LookupEnv("EXT_AUTHZ_NGINX_HTTP_SERVICE_PORT");
  Env.ExtAuthzNginxHttpServiceUri = LookupEnv("EXT_AUTHZ_NGINX_HTTP_SERVICE_URI");
  Env.ExtAuthzNginxDisableDefaultUri = ExactTrue(LookupEnv("EXT_AUTHZ_NGINX_DISABLE_DEFAULT_URI"));
  Env.ExtAclNginxHttpServicePort = LookupEnv("EXT_ACL_NGINX_HTTP_SERVICE_PORT");
  Env.ExtAclNginxHttpServiceUri = LookupEnv("EXT_ACL_NGINX_HTTP_SERVICE_URI");
  Env.ExtAclNginxHttpStatsUri = LookupEnv("EXT_ACL_NGINX_HTTP_STATS_URI");
  Env.UnifiedNginxListener = ExactTrue(LookupEnv("UNIFIED_NGINX_LISTENER"));
  // The default path applies only when the variable is unset; an empty value is stored as an empty
  // path.
  Env.LivenessPath = LookupEnv("LIVENESS_PATH").value_or("/dp-health");
  Env.ReadinessPath = LookupEnv("READINESS_PATH").value_or("/dp-ready");
  Env.GenericLogHttpServicePort = LookupEnv("GENERIC_LOG_HTTP_SERVICE_PORT");
  Env.OtlpTracePort = LookupEnv("OTLP_TRACE_PORT");
  Env.AclAwsHttpServicePort = LookupEnv("ACL_AWS_HTTP_SERVICE_PORT");
  Env.EnvoyMetricsServicePort = LookupEnv("ENVOY_METRICS_SERVICE_PORT");
  Env.DpServerPort = LookupEnv("DP_SERVER_PORT").value_or("");
  Env.DpServerName = LookupEnv("DP_SERVER_NAME").value_or("");
  Env.DpProfilerPort = LookupEnv("DP_PROFILER_PORT").value_or("");
  Env.DpProfilerServerName = LookupEnv("DP_PROFILER_SERVER_NAME").value_or("");
  Env.DisableHttp2Listeners = AnyCaseTrue(LookupEnv("DISABLE_HTTP2_LISTENERS"));
  // Takes the tenant, domain, host, sensor and batching values from Env, so moving it up would
  // copy them before they are read.
  Env.SaasConnector = ReadSaasConnectorSettings();
  Env.LogConnector = ReadLogConnectorSettings();
  Env.Decryption = ReadDecryptionSettings();
}

// Reads the environment again instead of using Env.SaasConnector, so the limit reflects the
// variables at the time of this call. The common part still comes from Env, which must be filled
// by then.
void PopulateSaasConnectorLimit() { Env.SaasConnectorLimit = SaasConnectorLimitOf(ReadSaasConnectorSettings()); }
void PopulateLogConnectorLimit() { Env.LogConnectorLimit = LogConnectorLimitOf(ReadLogConnectorSettings()); }

// Both ids are needed, except in relay and HAR runner mode, which count as ready without them.
// DebugMirrored has no such exception.
bool CheckConfigReadiness() {
  if (!Env.TenantId.empty() && !Env.InternalKRNId.empty()) return true;
  return ControllerMode == ControllerModeType::Relay || ControllerMode == ControllerModeType::HarRunner;
}

// Replacing Env is not enough, because the logging mode, controller mode, TAP flag, enqueue flag
// and mechanism order live outside it. A new global written by the steps above needs a line here,
// or its value leaks from one test into the next.
void ResetEnvSettingsForTest() {
  Env = EnvSettings{};
  SetSnifferLoggingMode(SensorLoggingModeType::Default);
  ControllerMode = ControllerModeType::Normal;
  TAPMode = false;
  SaasEnqueueEnabled = false;
  g_priority.store(Pack(kDefaultPriority));
}

}  // namespace dorrik
