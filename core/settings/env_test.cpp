/*
 * Checks how process settings come out of given environment variables, mostly through one table of
 * cases. Each case clears the listed variables, sets its own, puts the settings back to their
 * defaults, runs the readers and then compares the global settings and the captured log lines with
 * what it expects. Three further tests loop over the values of a few variables, and another uses
 * the log to check the order in which the readers run. All of them work on process-wide state (the
 * environment, Env, the run mode), so they reset the settings before reading and again before they
 * end.
 */
#include "core/settings/env.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/config/global_config.h"
#include "core/settings/run_mode.h"
#include "core/settings/test_support.h"

namespace dorrik {
namespace {

// Every variable the readers look at, cleared before each case.
const char* const kAllVariables[] = {
    "DEBUG_MIRRORED", "HAR_RUNNER", "REMOTE_CONTROLLER_SERVER_NAME", "SIMULATION_MODE",
    "SNIFFER_SENSOR_INITIAL_LOGGING_MODE", "SNIFFER_SENSOR_INSTANCE", "SNIFFER_SENSOR_HB_INTERVAL_SECS",
    "SNIFFER_SENSOR_STATS_INTERVAL_SECS", "TENANT_ID", "APPLICATION_DOMAIN", "INTERNAL_KRN_ID",
    "MIN_BATCHED_SAAS_MSG", "LOG_MIN_BATCHED_SAAS_MSG", "DISABLE_SAAS_COMPRESSION",
    "DISABLE_CLEAR_CONTROLLER_STATS_ON_SEND", "TRANSACTION_FLUSH_WAIT", "MAX_SAAS_QUEUE_HOLDING_CAP",
    "MAX_SAAS_QUEUE_HOLDING_BYTES",
    "BRACKWIN_WAF", "BRACKWIN_WAF_DIR", "MODSEC_UPDATE_CAP", "TAP_INTERFACE", "TAP_PROFILE",
    "TAP_MODE_RELAY_ENDPOINT", "TLS_ENABLED_FOR_PLUGINS", "TLS_CLIENT_AUTH", "CERT_DIR",
    "USE_INTERNAL_PATH_FOR_API", "LOGGING_URL", "HOST_ATTIBUTION_ORDER", "DISABLE_FEATURE_SERVICE_TAGGING",
    "DISABLE_FEATURE_API_ONLY_WHITELISTING", "DISABLE_FEATURE_WAF_HEADER_PARAM_WHITELISTING",
    "DISABLE_FEATURE_BUA_ON_CONTROLLER", "ENFORCER_TYPE", "TRAFFIC_DISTRIBUTION_HASH_MECHANISM",
    "MAX_LOG_WORKER_QUEUE_SIZE", "SYSLOG_ORIGIN", "MAX_THREADS", "SAAS_CONNECTOR_LIMIT", "LOG_CONNECTOR_LIMIT",
    "BRACKWIN_USE_RE2", "TEST_XML", "TEST_SOAP", "AUTH_LOCATION_CACHE_MAX_ENTRIES",
};

using M = HashMechanism;

// One row of the table: the environment to set up, then what must hold after the readers have run.
// The two log lists default to empty, so a row that cares only about values can leave them out.
struct EnvCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only characters
  // that GoogleTest accepts there: letters, digits and underscores.
  const char* name;
  // A pair with an empty second text sets the variable to empty, which is not the same as leaving
  // it out: LookupEnv gives an empty text for the first and nothing for the second.
  std::vector<std::pair<std::string, std::string>> env;
  // Runs after all the readers and before the closing reset, so it reads the globals directly and
  // needs no arguments.
  std::function<void()> check;             // expectations on the settings
  std::vector<std::string> logged = {};    // messages that must appear (prefixes)
  // Used where a wrong branch would show only in the log, such as a fallback message for a
  // variable that was set.
  std::vector<std::string> not_logged = {};
};

class EnvTest : public ::testing::TestWithParam<EnvCase> {};

// Follows the start-up order: ReadEnvVariables first, then the two connector counts, then
// readiness. The later steps depend on what the first one stored, so they cannot be moved ahead of
// it.
TEST_P(EnvTest, ReadsSettings) {
  const EnvCase& c = GetParam();
  testing::ScopedEnv env;
  // Clearing has to come before the case's own values are set, or it would wipe them. It also
  // keeps variables inherited from the shell from changing the result.
  for (const char* v : kAllVariables) env.Unset(v);
  for (const auto& [k, v] : c.env) env.Set(k, v);
  // The settings are globals that outlive a test, so values left by an earlier one would otherwise
  // pass for defaults here.
  ResetEnvSettingsForTest();
  // Opened just before the first reader, so that the captured lines include those of
  // ReadEnvVariables and of both connector counts.
  testing::LogCapture logs;
  ReadEnvVariables();
  // ReadEnvVariables leaves the connector counts to these two calls. The TAP cases, which expect
  // 25 or 32 instead of 50, need them to run after it.
  PopulateSaasConnectorLimit();
  PopulateLogConnectorLimit();
  // The test stores the result itself, so that a case can check readiness through
  // SaasEnqueueEnabled. CheckConfigReadiness depends on the run mode and the two ids, which must
  // have been read by now.
  SaasEnqueueEnabled = CheckConfigReadiness();
  c.check();
  for (const auto& m : c.logged) EXPECT_TRUE(logs.Has(m)) << "missing log line: " << m;
  for (const auto& m : c.not_logged) EXPECT_FALSE(logs.Has(m)) << "unexpected log line: " << m;
  ResetEnvSettingsForTest();
}

// The lambda at the end names each test after its row, so the first one is
// Cases/EnvTest.ReadsSettings/Defaults and can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvTest,
    ::testing::Values(
        EnvCase{"Defaults", {},
                [] {
                  EXPECT_EQ(ControllerMode, ControllerModeType::Normal);
                  EXPECT_FALSE(TAPMode);
                  // Both ids are empty and the mode is Normal, so none of the conditions for
                  // readiness holds.
                  EXPECT_FALSE(SaasEnqueueEnabled);
                  EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 16384u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 50);
                  EXPECT_EQ(Env.LogConnectorLimit, 25);
                  EXPECT_EQ(Env.MinBatchedSaasMsg, 16);
                  EXPECT_EQ(Env.TransactionFlushWaitSec, 5);
                  EXPECT_EQ(Env.MaxLogWorkerQueueSize, 8192);
                  EXPECT_EQ(Env.MaxThreads, 15u);
                  EXPECT_TRUE(Env.BrackwinWafEnabled);
                  EXPECT_EQ(Env.BrackwinWafDir, "/usr/local/tervolan-kelbrin/config/policies/global/waf4/");
                  EXPECT_EQ(Env.SnifferHeartbeatIntervalSecs, 30);
                  // The default order is not the numeric order of the enum: as numbers it reads 3,
                  // 0, 2, 1.
                  EXPECT_EQ(TrafficDistributionPriority().ToVector(),
                            (std::vector<M>{M::RoundRobin, M::QueueHashHeader, M::ClientIpAddr, M::SensorIpAddr}));
                  // ReadEnvVariables also fills in the start values of the global configuration
                  // record, which is why a settings test looks at it.
                  EXPECT_EQ(GetGlobalConfig()->DefaultAppName, "Unknown");
                },
                {"Couldnt read KRN MODE, using default", "Couldnt read env TENANT_ID",
                 "Couldnt read env APPLICATION_DOMAIN", "Couldnt read env INTERNAL_KRN",
                 "Couldnt read env TRANSACTION_FLUSH_WAIT, defaulting to:5",
                 "BRACKWIN_WAF not defined and used: Value: true", "env TAP_INTERFACE not configured, not starting listener",
                 "CertDir: /certs :PluginTLSEnabled: false PluginTLSClientAuthEnabled:false",
                 "SYSLOG_ORIGIN not set, using default syslog parsing", "MaxThreads: 15",
                 "Couldnt read env LOG_CONNECTOR_LIMIT, defaulting to:25"}},
        EnvCase{"TestSwitchesOnWhenSetAtAll", {{"TEST_XML", ""}},
                [] {
                  // Being set is enough here, even to an empty text. TEST_SOAP is not set, so
                  // TEST_XML alone must not turn it on.
                  EXPECT_TRUE(Env.TestXml);
                  EXPECT_FALSE(Env.TestSoap);
                },
                {"TEST_XML enabled?true", "TEST_SOAP endabled?false"}},
        EnvCase{"BadHoldingCap", {{"MAX_SAAS_QUEUE_HOLDING_CAP", "abc"}},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 16384u); },
                {"MAX_SAAS_QUEUE_HOLDING_CAP set to :16384"}},
        EnvCase{"ZeroHoldingCapTurnsCapOff", {{"MAX_SAAS_QUEUE_HOLDING_CAP", "0"}, {"TAP_PROFILE", "low"}},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 0u); }, {"MAX_SAAS_QUEUE_HOLDING_CAP set to :0"}},
        EnvCase{"HoldingBytesDefault", {},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingBytes, uint64_t{128} << 20); }, {},
                {"MAX_SAAS_QUEUE_HOLDING_BYTES"}},
        EnvCase{"HoldingBytesSet", {{"MAX_SAAS_QUEUE_HOLDING_BYTES", "1048576"}},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingBytes, 1048576u); },
                {"MAX_SAAS_QUEUE_HOLDING_BYTES set to :1048576"}},
        EnvCase{"ZeroHoldingBytesTurnsTheBoundOff", {{"MAX_SAAS_QUEUE_HOLDING_BYTES", "0"}},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingBytes, 0u); }, {"MAX_SAAS_QUEUE_HOLDING_BYTES set to :0"}},
        EnvCase{"BadHoldingBytesKeepTheDefault", {{"MAX_SAAS_QUEUE_HOLDING_BYTES", "-5"}},
                [] { EXPECT_EQ(Env.MaxSaasQueueHoldingBytes, uint64_t{128} << 20); },
                {"Invalid MAX_SAAS_QUEUE_HOLDING_BYTES provided, defaulting to 134217728, err:"}},
        EnvCase{"HashMechanismList",
                {{"TRAFFIC_DISTRIBUTION_HASH_MECHANISM", " Client-IP-Addr ,round-robin,client-ip-addr"}},
                [] { EXPECT_EQ(TrafficDistributionPriority().ToVector(), (std::vector<M>{M::ClientIpAddr, M::RoundRobin})); },
                {"Traffic Distribution Hash Mechanism:  Client-IP-Addr ,round-robin,client-ip-addr",
                 "Traffic Distribution Hash Mechanism: client-ip-addr(2) added",
                 "Traffic Distribution Hash Mechanism: round-robin(3) added",
                 "Traffic Distribution Hash Mechanism List: [2 3]",
                 "Traffic Distribution Hash Mechanism Priority Order: [2 3]"},
                {"Invalid hash mechanism: "}},
        EnvCase{"OnlyBadHashMechanismKeepsDefault", {{"TRAFFIC_DISTRIBUTION_HASH_MECHANISM", "Weighted"}},
                [] {
                  // The only name given is unknown, so the rebuilt list is empty and the one in
                  // force stays. The log shows both: [] for the list just built and [3 0 2 1] for
                  // the order still used.
                  EXPECT_EQ(TrafficDistributionPriority().ToVector(),
                            (std::vector<M>{M::RoundRobin, M::QueueHashHeader, M::ClientIpAddr, M::SensorIpAddr}));
                },
                {"Invalid hash mechanism: weighted", "Traffic Distribution Hash Mechanism List: []",
                 "Traffic Distribution Hash Mechanism Priority Order: [3 0 2 1]"}},
        EnvCase{"DebugMirroredNeedsExactTrue", {{"DEBUG_MIRRORED", "True"}, {"HAR_RUNNER", "true"}},
                [] {
                  // "True" is not the exact "true" that DEBUG_MIRRORED needs, so that mode is
                  // passed over and HAR_RUNNER decides.
                  EXPECT_EQ(ControllerMode, ControllerModeType::HarRunner);
                  // Readiness comes from the HAR-runner mode alone, as neither id is set in this
                  // case.
                  EXPECT_TRUE(SaasEnqueueEnabled);
                },
                {"--------------------Controller in har runner mode --------------------"}},
        EnvCase{"DebugMirrored", {{"DEBUG_MIRRORED", "true"}, {"REMOTE_CONTROLLER_SERVER_NAME", "relay"}},
                [] { EXPECT_EQ(ControllerMode, ControllerModeType::DebugMirrored); }, {},
                {"--------------------Controller in relay mode--------------------", "SIMULATION_MODE: "}},
        EnvCase{"EmptyRemoteControllerWithF5",
                {{"REMOTE_CONTROLLER_SERVER_NAME", ""}, {"SIMULATION_MODE", "F5"}},
                [] {
                  // A set but empty controller name does not select relay mode. It still counts as
                  // set, so the message about using the default mode must not appear.
                  EXPECT_EQ(ControllerMode, ControllerModeType::Normal);
                  // The value matches in upper case too, while the log line keeps it as it was
                  // written.
                  EXPECT_TRUE(Env.F5SimulationEnabled);
                },
                {"SIMULATION_MODE: F5"}, {"Couldnt read KRN MODE, using default"}},
        EnvCase{"RelayForcesTlsOff",
                {{"REMOTE_CONTROLLER_SERVER_NAME", "ctl.example"}, {"TLS_ENABLED_FOR_PLUGINS", "true"},
                 {"TLS_CLIENT_AUTH", "true"}, {"CERT_DIR", "/etc/x"}},
                [] {
                  // A non-empty controller name is what selects relay mode.
                  EXPECT_EQ(ControllerMode, ControllerModeType::Relay);
                  // Relay mode overrides both TLS switches although each is set to "true". The
                  // certificate directory is still taken from CERT_DIR, as the log line shows.
                  EXPECT_FALSE(Env.PluginTLSEnabled);
                  EXPECT_FALSE(Env.PluginTLSClientAuthEnabled);
                  EXPECT_FALSE(Env.F5SimulationEnabled);
                  // Relay mode is ready without a tenant id or an internal KRN id.
                  EXPECT_TRUE(SaasEnqueueEnabled);
                },
                {"--------------------Controller in relay mode--------------------",
                 "CertDir: /etc/x :PluginTLSEnabled: false PluginTLSClientAuthEnabled:false"}},
        EnvCase{"TlsOnInNormalMode", {{"TLS_ENABLED_FOR_PLUGINS", "true"}, {"TLS_CLIENT_AUTH", "TRUE"}},
                [] {
                  EXPECT_TRUE(Env.PluginTLSEnabled);
                  // "TRUE" does not turn client authentication on, as this switch compares with
                  // the exact lower-case text.
                  EXPECT_FALSE(Env.PluginTLSClientAuthEnabled);
                },
                {"CertDir: /certs :PluginTLSEnabled: true PluginTLSClientAuthEnabled:false"}},
        EnvCase{"EmptyTapInterface", {{"TAP_INTERFACE", ""}},
                [] {
                  // TAP mode follows from the variable being set at all, but the lower TAP limits
                  // need a non-empty interface. With an empty one the cap stays at 16384 and the
                  // connector count at 50, not 2048 and 25.
                  EXPECT_TRUE(TAPMode);
                  EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 16384u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 50);
                },
                {}, {"env TAP_INTERFACE not configured, not starting listener"}},
        EnvCase{"TapInterfaceWithoutProfile", {{"TAP_INTERFACE", "eth1"}},
                [] {
                  // An interface without a profile lowers both limits: the cap from 16384 to 2048
                  // and the connector count from 50 to 25.
                  EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 2048u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 25);
                },
                {"TAP_INTERFACE is defined, but not profile, setting MAX_SAAS_QUEUE_HOLDING_CAP to 2048",
                 "TAP_INTERFACE is defined, but not profile, setting SAAS_CONNECTOR_LIMIT to 25"}},
        EnvCase{"TapProfilePerformance", {{"TAP_INTERFACE", "eth1"}, {"TAP_PROFILE", "Performance"}},
                [] {
                  // The profile is matched after lower-casing, so "Performance" gives 4096 and 32,
                  // and the stored text is the lower-case form.
                  EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 4096u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 32);
                  EXPECT_EQ(Env.TapProfile, "performance");
                },
                {"TAP_PROFILE is 'performance', setting SAAS_CONNECTOR_LIMIT to 32"}},
        EnvCase{"TapProfileUnknown", {{"TAP_PROFILE", "huge"}},
                [] {
                  // An unknown profile lowers the cap to 2048 even though no interface is set,
                  // while the connector count keeps its normal default of 50.
                  EXPECT_EQ(Env.MaxSaasQueueHoldingCap, 2048u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 50);
                },
                {"TAP_PROFILE is set but unrecognized, keeping MAX_SAAS_QUEUE_HOLDING_CAP as:2048"}},
        EnvCase{"CountsBelowOneTakeDefaults",
                {{"SAAS_CONNECTOR_LIMIT", "0"}, {"LOG_CONNECTOR_LIMIT", "-3"}, {"MAX_LOG_WORKER_QUEUE_SIZE", "0"},
                 {"MIN_BATCHED_SAAS_MSG", "0"}},
                [] {
                  // Zero and negative counts are refused just like text that is not a number, and
                  // each setting falls back to its own default.
                  EXPECT_EQ(Env.SaasConnectorLimit, 50);
                  EXPECT_EQ(Env.LogConnectorLimit, 25);
                  EXPECT_EQ(Env.MaxLogWorkerQueueSize, 8192);
                  // This reader logs twice on a bad value: first that it is invalid, then the
                  // value in force.
                  EXPECT_EQ(Env.MinBatchedSaasMsg, 16);
                },
                {"Invalid SAAS_CONNECTOR_LIMIT provided, defaulting, err:",
                 "Invalid LOG_CONNECTOR_LIMIT provided, defaulting, err:",
                 "Invalid MAX_LOG_WORKER_QUEUE_SIZE provided, defaulting, err:",
                 "Invalid MIN_BATCHED_SAAS_MSG provided, err:", "MIN_BATCHED_SAAS_MSG set to :16"}},
        EnvCase{"GoodCounts",
                {{"SAAS_CONNECTOR_LIMIT", "7"}, {"LOG_CONNECTOR_LIMIT", "+4"}, {"MAX_LOG_WORKER_QUEUE_SIZE", "100"},
                 {"LOG_MIN_BATCHED_SAAS_MSG", "32"}, {"TRANSACTION_FLUSH_WAIT", "0"}, {"MAX_THREADS", "64"}},
                [] {
                  EXPECT_EQ(Env.SaasConnectorLimit, 7);
                  // A leading plus sign is accepted, so "+4" reads as 4.
                  EXPECT_EQ(Env.LogConnectorLimit, 4);
                  EXPECT_EQ(Env.MaxLogWorkerQueueSize, 100);
                  EXPECT_EQ(Env.LogMinBatchedSaasMsg, 32);
                  // Zero is a valid wait, unlike the counts in the case above, where it brings
                  // back the default.
                  EXPECT_EQ(Env.TransactionFlushWaitSec, 0);
                  // The default of 15 is not an upper limit: 64 is taken as given.
                  EXPECT_EQ(Env.MaxThreads, 64u);
                },
                {"SAAS_CONNECTOR_LIMIT set to :7", "LOG_CONNECTOR_LIMIT set to :4", "MaxLogWorkerQueueSize: 100",
                 "LOG_MIN_BATCHED_SAAS_MSG set to :32", "TRANSACTION_FLUSH_WAIT set to :0", "MaxThreads: 64"}},
        EnvCase{"BadNumbers",
                {{"TRANSACTION_FLUSH_WAIT", "5s"}, {"MAX_THREADS", "many"}, {"SNIFFER_SENSOR_HB_INTERVAL_SECS", "x"},
                 {"MODSEC_UPDATE_CAP", "-1"}, {"SAAS_CONNECTOR_LIMIT", "ten"}},
                [] {
                  // The default is also 5, so this value alone cannot show that "5s" was refused
                  // rather than cut to 5. The expected parsing error in the log settles that.
                  EXPECT_EQ(Env.TransactionFlushWaitSec, 5);
                  EXPECT_EQ(Env.MaxThreads, 15u);
                  // An unreadable heartbeat interval gives 0, not the 30 that an unset one gives.
                  // The statistics interval is unset here and keeps its 60.
                  EXPECT_EQ(Env.SnifferHeartbeatIntervalSecs, 0);
                  EXPECT_EQ(Env.SnifferStatsIntervalSecs, 60);
                  // The field is unsigned, so "-1" must be refused and not wrap round to a huge
                  // cap.
                  EXPECT_EQ(Env.ModsecUpdateCap, 10u);
                  EXPECT_EQ(Env.SaasConnectorLimit, 50);
                },
                {"Invalid TRANSACTION_FLUSH_WAIT provided, defaulting, err:parsing \"5s\": invalid syntax",
                 "Couldnt read env MODSEC_UPDATE_CAP, defaulting:10", "MaxThreads: 15",
                 "Invalid SAAS_CONNECTOR_LIMIT provided, defaulting, err:parsing \"ten\": invalid syntax"}},
        EnvCase{"IdentityAndFeatures",
                {{"TENANT_ID", "t1"}, {"INTERNAL_KRN_ID", "k1"}, {"APPLICATION_DOMAIN", "dom"},
                 {"DISABLE_FEATURE_SERVICE_TAGGING", "TRUE"}, {"DISABLE_FEATURE_BUA_ON_CONTROLLER", "yes"},
                 {"ENFORCER_TYPE", "ext"}, {"LOGGING_URL", "http://x"}, {"USE_INTERNAL_PATH_FOR_API", "True"},
                 {"SYSLOG_ORIGIN", "FortiWeb"}, {"BRACKWIN_WAF", "false"}, {"BRACKWIN_WAF_DIR", "/ignored"}},
                [] {
                  // With the mode still Normal, it is the two non-empty ids that make this true.
                  EXPECT_TRUE(SaasEnqueueEnabled);
                  EXPECT_EQ(Env.TenantId, "t1");
                  EXPECT_EQ(Env.AppDomain, "dom");
                  // This family of switches takes "true" in any case, so "TRUE" counts, but "yes"
                  // on the next line does not.
                  EXPECT_TRUE(Env.DisableServiceTagging);
                  EXPECT_FALSE(Env.DisableBuaOnController);
                  // Any non-empty text turns this on; "ext" has no special meaning to the check.
                  EXPECT_TRUE(Env.ExternalEnforcer);
                  EXPECT_TRUE(Env.LoggingEndPointEnabled);
                  // Unlike the feature switches above, this one needs the exact "true", so "True"
                  // leaves it off.
                  EXPECT_FALSE(Env.UseInternalPathForApi);
                  EXPECT_EQ(Env.SyslogOrigin, "fortiweb");
                  EXPECT_FALSE(Env.BrackwinWafEnabled);
                  // With the firewall off the directory ends up empty: neither the value set in
                  // BRACKWIN_WAF_DIR nor the built-in default remains, and no directory line is
                  // logged.
                  EXPECT_EQ(Env.BrackwinWafDir, "");
                },
                {"Tenant ID set to:t1", "AppDomain set to:dom", "InternalKRNID ID set to:k1",
                 "Logging to non-default enabled", "SYSLOG_ORIGIN set to: fortiweb",
                 "BRACKWIN_WAF defined and used:false Value: false"},
                {"BRACKWIN_WAF Dir: "}},
        EnvCase{"CefUdpSettings",
                {{"CEF_UDP_LISTEN_ADDRESS", "127.0.0.1"}, {"CEF_UDP_LISTEN_PORT", ""},
                 {"CEF_UDP_BUFFER_SIZE", "lots"}, {"CEF_UDP_MAX_WORKERS", "0"}, {"CEF_UDP_QUEUE_SIZE", "7"},
                 {"CEF_UDP_QUEUE_BYTES", "-5"}, {"CEF_UDP_SOCKET_BUFFER_BYTES", "65536"}, {"CEF_UDP_READERS", "x"}},
                [] {
                  // This case sets all eight CEF_UDP variables itself, mixing good and bad values,
                  // so that each field shows either its own value or its own default.
                  EXPECT_EQ(Env.CefUdp.ListenAddress, "127.0.0.1");
                  // An empty port counts as not given and keeps 514.
                  EXPECT_EQ(Env.CefUdp.ListenPort, "514");
                  EXPECT_EQ(Env.CefUdp.BufferSize, 272384);
                  EXPECT_EQ(Env.CefUdp.MaxWorkers, 100);
                  EXPECT_EQ(Env.CefUdp.QueueSize, 7);
                  // A negative size falls back to 64 << 20, which is 67108864 bytes.
                  EXPECT_EQ(Env.CefUdp.QueueBytes, int64_t{64} << 20);
                  // A value below the default is still taken; the default is no minimum.
                  EXPECT_EQ(Env.CefUdp.SocketBufferBytes, 65536);
                  EXPECT_EQ(Env.CefUdp.Readers, 2);
                },
                {}},
        EnvCase{"EmptyTenantIdIsNotReady", {{"TENANT_ID", ""}, {"INTERNAL_KRN_ID", "k1"}},
                [] { EXPECT_FALSE(SaasEnqueueEnabled); }, {}, {"Couldnt read env TENANT_ID"}},
        EnvCase{"HostAttributionAndSniffer",
                {{"HOST_ATTIBUTION_ORDER", " x-forwarded-host ,HOST"},
                 {"SNIFFER_SENSOR_INITIAL_LOGGING_MODE", "metadata"}, {"SNIFFER_SENSOR_INSTANCE", "s-1"},
                 {"SNIFFER_SENSOR_STATS_INTERVAL_SECS", "15"}, {"SNIFFER_SOCKET_PATH", "/run/s.sock"},
                 {"SIMULATION_F5_SOURCE_KEY", "00000000-0000-0000-0000-000000000001"}},
                [] {
                  EXPECT_EQ(Env.SnifferSocketPath, "/run/s.sock");
                  EXPECT_EQ(Env.SimulationF5SourceKey, "00000000-0000-0000-0000-000000000001");
                  // Names are trimmed and put in canonical header form while their order is kept:
                  // " x-forwarded-host " becomes X-Forwarded-Host and "HOST" becomes Host.
                  EXPECT_EQ(Env.HostAttributionOrder, (std::vector<std::string>{"X-Forwarded-Host", "Host"}));
                  EXPECT_EQ(Env.SnifferInitialLoggingMode, SensorLoggingModeType::Metadata);
                  EXPECT_EQ(Env.SnifferSensorInstance, "s-1");
                  EXPECT_EQ(Env.SnifferStatsIntervalSecs, 15);
                },
                {"Sniffer Sensor Initial Logging Mode: metadata", "Sniffer Sensor Instance: s-1"}},
        EnvCase{"UnknownSnifferModeIsDefault", {{"SNIFFER_SENSOR_INITIAL_LOGGING_MODE", "Metadata"}},
                [] {
                  // The mode is matched with its case, so "Metadata" is unknown and gives Default,
                  // where "metadata" in the case before was accepted.
                  EXPECT_EQ(Env.SnifferInitialLoggingMode, SensorLoggingModeType::Default);
                  EXPECT_EQ(Env.SnifferSocketPath, "/tmp/suricata.socket");
                  EXPECT_EQ(Env.SimulationF5SourceKey, "8f14e45f-ceea-467f-a0e6-b2a5e3c1d2f4");
                },
                {"Sniffer Sensor Initial Logging Mode: default"}}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

// Covers both sides of the limit: 0 and below, unreadable text and an empty text all keep the
// default of 3, and 1 is the smallest value that replaces it.
TEST(EnvSettingsTest, AuthLocationCacheMaxEntriesOnlyAboveZero) {
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 3}, {"0", 3}, {"-2", 3}, {"abc", 3}, {"", 3}, {"1", 1}, {"12", 12}};
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const char* v : kAllVariables) env.Unset(v);
    // A null value means the variable stays unset, which is a different input from the empty text
    // also in the list.
    if (c.value) env.Set("AUTH_LOCATION_CACHE_MAX_ENTRIES", c.value);
    ResetEnvSettingsForTest();
    ReadEnvVariables();
    EXPECT_EQ(Env.AuthLocationCacheMaxEntries, c.want) << (c.value ? c.value : "unset");
  }
  // One reset after the loop is enough, because each round starts with its own.
  ResetEnvSettingsForTest();
}

// Relies on the readers logging even when nothing is set: the positions of their fallback messages
// give the order in which they ran.
TEST(EnvSettingsTest, ReadersRunInTheirFixedOrder) {
  testing::ScopedEnv env;
  for (const char* v : kAllVariables) env.Unset(v);
  ResetEnvSettingsForTest();
  testing::LogCapture logs;
  ReadEnvVariables();
  auto msgs = logs.Messages();
  // Finds the first message that starts with the prefix; rfind with position 0 can match only at
  // the start of the text.
  auto index_of = [&](const std::string& prefix) {
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    // No index is below -1, so a message that is missing fails the check in which it stands on the
    // right.
    return -1;
  };
  EXPECT_LT(index_of("env TAP_INTERFACE"), index_of("TEST_XML enabled?false"));
  EXPECT_LT(index_of("TEST_XML enabled?false"), index_of("TEST_SOAP endabled?false"));
  int mode = index_of("Couldnt read KRN MODE"), tenant = index_of("Couldnt read env TENANT_ID"),
      krn = index_of("Couldnt read env INTERNAL_KRN"), waf = index_of("BRACKWIN_WAF"),
      tap = index_of("env TAP_INTERFACE"), cert = index_of("CertDir: "), syslog = index_of("SYSLOG_ORIGIN"),
      threads = index_of("MaxThreads: ");
  // The checks from here on form a chain in which each message is compared with the next, so
  // together they fix the whole order from the run mode to the thread count.
  EXPECT_LT(mode, tenant);
  EXPECT_LT(tenant, krn);
  EXPECT_LT(krn, waf);
  EXPECT_LT(waf, tap);
  EXPECT_LT(tap, cert);
  EXPECT_LT(cert, syslog);
  EXPECT_LT(syslog, threads);
  // The thread count must be the very last line, so a new reader that logs after it will fail
  // here. Put such a reader earlier, or change this check on purpose.
  EXPECT_EQ(threads, static_cast<int>(msgs.size()) - 1);
  ResetEnvSettingsForTest();
}

// The firewall's own rx operator: on when unset, else only for exactly "true".
TEST(EnvSettingsTest, BrackwinUseRe2) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  // This switch is on by default, so the empty text matters: it counts as set and turns the switch
  // off, while an unset variable leaves it on.
  const std::vector<Case> cases = {{std::nullopt, true}, {"true", true}, {"TRUE", false},
                                   {"", false}, {"false", false}, {"1", false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const char* v : kAllVariables) env.Unset(v);
    if (c.value) env.Set("BRACKWIN_USE_RE2", *c.value);
    ResetEnvSettingsForTest();
    ReadEnvVariables();
    EXPECT_EQ(Env.BrackwinUseRe2, c.want) << c.value.value_or("<unset>");
    // The text is kept unchanged beside the switch, so unset, empty and "TRUE" can still be told
    // apart after reading.
    EXPECT_EQ(Env.BrackwinUseRe2Value, c.value);
    ResetEnvSettingsForTest();
  }
}

// The listeners' and connectors' settings are read with the others and
// kept as set; only the two switches are interpreted here.
TEST(EnvSettingsTest, ListenerAndConnectorSettingsAsSet) {
  // One value is given to several variables at once; the two flags say how each of the switches
  // must read it. They differ only for "TRUE".
  struct Case {
    std::optional<std::string> value;
    bool http2_disabled;
    bool nginx_default_uri_disabled;
  };
  const std::vector<Case> cases = {{std::nullopt, false, false}, {"true", true, true},
                                   {"TRUE", true, false}, {"", false, false}, {"yes", false, false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const char* v : kAllVariables) env.Unset(v);
    // These names are not in kAllVariables, so they are cleared here. A proxy variable inherited
    // from the shell, for example, would otherwise reach the connector settings.
    for (const char* v : {"DISABLE_HTTP2_LISTENERS", "EXT_AUTHZ_NGINX_DISABLE_DEFAULT_URI",
                          "EXT_AUTHZ_HTTP_SERVICE_PORT", "GENERIC_LOG_HTTP_SERVICE_PORT", "SAAS_SERVER_PORT",
                          "LOG_HTTPS_PROXY", "HTTPS_PROXY"})
      env.Unset(v);
    if (c.value) {
      env.Set("DISABLE_HTTP2_LISTENERS", *c.value);
      env.Set("EXT_AUTHZ_NGINX_DISABLE_DEFAULT_URI", *c.value);
      env.Set("EXT_AUTHZ_HTTP_SERVICE_PORT", *c.value);
      env.Set("SAAS_SERVER_PORT", *c.value);
      env.Set("LOG_HTTPS_PROXY", *c.value);
    }
    ResetEnvSettingsForTest();
    ReadEnvVariables();
    const std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(Env.DisableHttp2Listeners, c.http2_disabled) << label;
    EXPECT_EQ(Env.ExtAuthzNginxDisableDefaultUri, c.nginx_default_uri_disabled) << label;
    // The port is kept as text and not checked, so even "yes" comes back unchanged, and unset
    // stays distinct from empty.
    EXPECT_EQ(Env.ExtAuthzHttpServicePort, c.value) << label;
    // Never set in any round, so it must stay without a value while its neighbours change.
    EXPECT_EQ(Env.GenericLogHttpServicePort, std::nullopt) << label;
    EXPECT_EQ(Env.SaasConnector.server_port, c.value) << label;
    EXPECT_EQ(Env.LogConnector.proxy.https_proxy, c.value) << label;
    // LOG_HTTPS_PROXY belongs to the log connector alone. With HTTPS_PROXY cleared, the other
    // connector must be left without a proxy.
    EXPECT_EQ(Env.SaasConnector.proxy.https_proxy, std::nullopt) << label;
    ResetEnvSettingsForTest();
  }
}

}  // namespace
}  // namespace dorrik
