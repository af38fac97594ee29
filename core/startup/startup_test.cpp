#include "core/startup/startup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/settings/run_mode.h"
#include "core/startup/main_loop.h"
#include "core/startup/processors.h"

namespace dorrik {
namespace {

// Every seam filled with a recorder; tasks run in line so order is exact.
struct Recorder {
  std::vector<std::string> calls;
  StartupSeams seams;
  Recorder() {
    auto rec = [this](const char* n) { return [this, n] { calls.emplace_back(n); }; };
    seams.InitRemoteLogging = rec("InitRemoteLogging");
    seams.ReadEnvVariables = rec("ReadEnvVariables");
    seams.startLogProcessorWorkerPool = rec("startLogProcessorWorkerPool");
    seams.SetAttrPrefix = rec("SetAttrPrefix");
    seams.CheckConfigReadiness = [this] { calls.emplace_back("CheckConfigReadiness"); return true; };
    seams.initModulesInfra = rec("initModulesInfra");
    seams.initModules = rec("initModules");
    seams.parsePolicy = [this](bool initial, bool forced) {
      calls.push_back(std::string("parsePolicy:") + (initial ? "1" : "0") + (forced ? "1" : "0"));
    };
    seams.create_queue = [this](const std::string& n, bool seq) {
      calls.push_back("create_queue:" + n + (seq ? ":seq" : ":noseq"));
    };
    seams.init_envoy_downstream = rec("init_envoy_downstream");
    seams.init_envoy_access_log_upstream = rec("init_envoy_access_log_upstream");
    seams.init_nginx_downstream = rec("init_nginx_downstream");
    seams.init_nginx_accesslog = rec("init_nginx_accesslog");
    seams.init_aws_accesslog = rec("init_aws_accesslog");
    seams.init_sqs_s3_log_consumer = rec("init_sqs_s3_log_consumer");
    seams.otlp_trace_handler = rec("otlp_trace_handler");
    seams.init_cef_udp_listener = rec("init_cef_udp_listener");
    seams.InitRestService = rec("InitRestService");
    seams.InitProfiler = rec("InitProfiler");
    seams.StartSaasConnectors = rec("StartSaasConnectors");
    seams.StartLoggingConnectors = rec("StartLoggingConnectors");
    seams.init_kong_downstream = rec("init_kong_downstream");
    seams.init_ag_apigw_downstream = rec("init_ag_apigw_downstream");
    seams.InitMetricService = rec("InitMetricService");
    seams.init_unix_socket_listener = rec("init_unix_socket_listener");
  }
  void Run() {
    RunStartup(seams, [](const char*, const StartupSeams::Fn& fn) { fn(); });
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    TAPMode = false;
  }
  std::vector<std::string> lines;
};

TEST_F(StartupTest, FullOrder) {
  TAPMode = false;
  Recorder r;
  r.Run();
  std::vector<std::string> want = {
      "InitRemoteLogging", "ReadEnvVariables", "startLogProcessorWorkerPool", "SetAttrPrefix",
      "CheckConfigReadiness", "initModulesInfra", "initModules", "parsePolicy:10",
      "create_queue:SAAS_CONNECTOR_QUEUE:seq", "create_queue:LOG_CONNECTOR_QUEUE:seq",
      "init_envoy_downstream", "init_envoy_access_log_upstream", "init_nginx_downstream",
      "init_nginx_accesslog", "init_aws_accesslog", "init_sqs_s3_log_consumer", "otlp_trace_handler",
      "init_cef_udp_listener", "InitRestService", "InitProfiler", "StartSaasConnectors",
      "StartLoggingConnectors", "init_kong_downstream", "init_ag_apigw_downstream", "InitMetricService",
      "init_unix_socket_listener", "create_queue:PII_CONNECTOR_QUEUE:noseq"};
  EXPECT_EQ(r.calls, want);
  EXPECT_TRUE(SaasEnqueueEnabled);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=error src=dp id=<nil> key=<nil> msg======Tervolan dorrik starting====\n"),
            std::string::npos);
  EXPECT_NE(lines[1].find("msg=BUILD-DETAILS: DATE: "), std::string::npos);
  EXPECT_NE(lines[1].find(" BUILDER: "), std::string::npos);
  EXPECT_NE(lines[1].find(" COMMIT_STRING: "), std::string::npos);
  EXPECT_NE(lines[1].find(" BUILD_NUMBER: "), std::string::npos);
}

TEST_F(StartupTest, TapModeStartsOnlyItsSubset) {
  Recorder r;
  // The environment reading decides TAP mode; later steps follow it.
  r.seams.ReadEnvVariables = [&r] {
    r.calls.emplace_back("ReadEnvVariables");
    TAPMode = true;
  };
  r.Run();
  std::vector<std::string> want = {
      "InitRemoteLogging", "ReadEnvVariables", "SetAttrPrefix", "CheckConfigReadiness", "initModulesInfra",
      "initModules", "parsePolicy:10", "create_queue:SAAS_CONNECTOR_QUEUE:seq",
      "create_queue:LOG_CONNECTOR_QUEUE:seq", "init_cef_udp_listener", "InitRestService", "InitProfiler",
      "StartSaasConnectors", "StartLoggingConnectors", "init_unix_socket_listener",
      "create_queue:PII_CONNECTOR_QUEUE:noseq"};
  EXPECT_EQ(r.calls, want);
}

TEST_F(StartupTest, EmptySeamsAreSkippedSilently) {
  StartupSeams empty;
  RunStartup(empty, [](const char*, const StartupSeams::Fn& fn) { fn(); });
  EXPECT_EQ(lines.size(), 2u);  // banner and build details only
  EXPECT_TRUE(StartupTrace().empty());
}

TEST(MainLoopTest, SignalTable) {
  std::vector<std::string> got;
  MainLoopHandlers h;
  h.tick = [&] { got.emplace_back("tick"); };
  h.parsePolicy = [&](bool i, bool f) { got.push_back(std::string("parse:") + (i ? "1" : "0") + (f ? "1" : "0")); };
  h.exit = [&] { got.emplace_back("exit"); };
  struct Case {
    int signo;
    bool taken;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {{SIGHUP, true, {}},
                             {SIGUSR1, true, {"parse:00"}},
                             {SIGUSR2, true, {"parse:01"}},
                             {SIGTERM, true, {"exit"}},
                             {SIGINT, false, {}}};
  for (const auto& c : cases) {
    got.clear();
    EXPECT_EQ(HandleMainLoopSignal(c.signo, h), c.taken) << c.signo;
    EXPECT_EQ(got, c.want) << c.signo;
  }
}

TEST(MainLoopTest, SighupLogsNothing) {
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::SetLevel(log::Level::Trace);
  HandleMainLoopSignal(SIGHUP, {});
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest(nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST(MainLoopTest, TicksCoalesce) {
  using namespace std::chrono;
  auto t0 = TickSchedule::Clock::time_point{};
  TickSchedule s(t0, seconds(2));
  EXPECT_FALSE(s.Due(t0 + milliseconds(1999)));
  EXPECT_TRUE(s.Due(t0 + seconds(2)));
  EXPECT_FALSE(s.Due(t0 + seconds(2)));  // handled: not due again
  // The loop was busy for ten seconds: one tick, the missed ones dropped,
  // and the next deadline stays on the two-second grid.
  EXPECT_TRUE(s.Due(t0 + seconds(13)));
  EXPECT_FALSE(s.Due(t0 + seconds(13)));
  EXPECT_EQ(s.next_deadline(), t0 + seconds(14));
  EXPECT_TRUE(s.Due(t0 + seconds(14)));
}

// The count follows the mask the thread runs under, not the machine: a
// thread pinned to one processor reads 1, one pinned to two reads 2, and
// the quota caps what the mask allows.
TEST(ProcessorsTest, AffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  EXPECT_EQ(AffinityProcessors(), static_cast<int>(cpus.size()));
  for (size_t pinned = 1; pinned <= std::min<size_t>(2, cpus.size()); ++pinned) {
    int seen = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < pinned; ++i) CPU_SET(cpus[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) == 0) seen = AffinityProcessors();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(pinned));
  }
}

TEST(ProcessorsTest, CountFromMaskAndQuota) {
  struct Case {
    int affinity;
    std::optional<int> quota;
    int want;
  };
  for (const Case& c : std::vector<Case>{{8, std::nullopt, 8},
                                         {1, std::nullopt, 1},
                                         {1, 4, 1},   // pinned to one core under a larger quota
                                         {8, 2, 2},   // quota below the mask
                                         {4, 4, 4},
                                         {0, std::nullopt, 1},
                                         {3, 0, 3}})  // no usable quota
    EXPECT_EQ(ProcessorCount(c.affinity, c.quota), c.want) << c.affinity;
}

TEST(ProcessorsTest, CpuQuotaFiles) {
  char dir[] = "/tmp/dorrik-cg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root(dir);
  auto write = [](const std::string& p, const std::string& text) { std::ofstream(p) << text; };
  EXPECT_FALSE(ReadCpuQuota(root).processors.has_value());  // no files: no quota
  write(root + "/cpu.max", "max 100000\n");
  EXPECT_FALSE(ReadCpuQuota(root).processors.has_value());
  write(root + "/cpu.max", "250000 100000\n");
  EXPECT_EQ(ReadCpuQuota(root).processors, 2);
  write(root + "/cpu.max", "50000 100000\n");
  EXPECT_EQ(ReadCpuQuota(root).processors, 1);
  write(root + "/cpu.max", "junk\n");
  EXPECT_FALSE(ReadCpuQuota(root).error.empty());
  std::remove((root + "/cpu.max").c_str());
  mkdir((root + "/cpu").c_str(), 0755);
  write(root + "/cpu/cpu.cfs_quota_us", "300000\n");
  write(root + "/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(ReadCpuQuota(root).processors, 3);
  write(root + "/cpu/cpu.cfs_quota_us", "-1\n");
  EXPECT_FALSE(ReadCpuQuota(root).processors.has_value());
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace dorrik
