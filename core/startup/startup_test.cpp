/*
 * Checks three things: the order in which RunStartup calls its seams, how the main loop answers
 * signals and missed ticks, and how the processor count follows from affinity mask, cgroup quota
 * and online processors. The start-up tests put recorders into the seams and run tasks in line, so
 * one vector holds the whole sequence. TAPMode and the log output are process-wide, so tests that
 * change them put them back. The cgroup tests build a small file tree in a temporary directory and
 * pass it as the root. Affinity is changed only inside short-lived threads, which leaves the main
 * test thread's mask alone.
 */
#include "core/startup/startup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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
  // Appended to without a lock, which works because Run keeps every task on the calling thread.
  std::vector<std::string> calls;
  StartupSeams seams;
  // The recorders capture this, so a Recorder must stay where it was built: the seams of a copy
  // would still write into the calls of the first object.
  Recorder() {
    // The closure keeps the bare pointer n, so pass string literals, which live as long as the
    // program.
    auto rec = [this](const char* n) { return [this, n] { calls.emplace_back(n); }; };
    seams.InitRemoteLogging = rec("InitRemoteLogging");
    seams.ReadEnvVariables = rec("ReadEnvVariables");
    seams.startLogProcessorWorkerPool = rec("startLogProcessorWorkerPool");
    seams.SetAttrPrefix = rec("SetAttrPrefix");
    // Answers true so that FullOrder can see the result arrive in SaasEnqueueEnabled.
    seams.CheckConfigReadiness = [this] { calls.emplace_back("CheckConfigReadiness"); return true; };
    seams.initModulesInfra = rec("initModulesInfra");
    seams.initModules = rec("initModules");
    // Both flags become digits, initial first: parsePolicy(true, false) is recorded as
    // "parsePolicy:10".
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
    // Replaces the default detached thread. With real threads the order of calls would vary and
    // the appends would race.
    RunStartup(seams, [](const char*, const StartupSeams::Fn& fn) { fn(); });
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink refers to this fixture, so it has to be removed before the fixture goes away. Each
    // view is copied into a string, which keeps the line after the logging call has returned.
    log::SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    // The TAP test switches this global on in the middle of a run; without the reset later tests
    // would start fewer seams.
    TAPMode = false;
  }
  std::vector<std::string> lines;
};

// The whole vector is compared, so an added, dropped or moved step fails here. PII_CONNECTOR_QUEUE
// comes last, after the listeners, and is the one queue made without sequence stamping.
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
  // Stops the test before lines[0] and lines[1] are read from a vector that is too short.
  ASSERT_GE(lines.size(), 2u);
  // A substring search, so whatever the logger writes ahead of the level is left open. The banner
  // goes out at error level, with id and key printed as <nil>.
  EXPECT_NE(lines[0].find(" level=error src=dp id=<nil> key=<nil> msg======Tervolan dorrik starting====\n"),
            std::string::npos);
  // The labels are checked and not their values, which differ from build to build.
  EXPECT_NE(lines[1].find("msg=BUILD-DETAILS: DATE: "), std::string::npos);
  EXPECT_NE(lines[1].find(" BUILDER: "), std::string::npos);
  EXPECT_NE(lines[1].find(" COMMIT_STRING: "), std::string::npos);
  EXPECT_NE(lines[1].find(" BUILD_NUMBER: "), std::string::npos);
}

// Of the 27 calls in FullOrder 16 remain. The worker pool, the seven intake tasks from
// init_envoy_downstream to otlp_trace_handler, the two gateway downstreams and the metric service
// drop out; the order of the rest is unchanged.
TEST_F(StartupTest, TapModeStartsOnlyItsSubset) {
  Recorder r;
  // The environment reading decides TAP mode; later steps follow it.
  r.seams.ReadEnvVariables = [&r] {
    r.calls.emplace_back("ReadEnvVariables");
    // Set from inside the seam, so RunStartup must read the flag after this call. A value taken at
    // its entry would miss the change and start the worker pool.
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
  // This runner calls fn without testing it, and calling an empty std::function throws. RunStartup
  // therefore has to skip an empty seam before it reaches the runner.
  RunStartup(empty, [](const char*, const StartupSeams::Fn& fn) { fn(); });
  EXPECT_EQ(lines.size(), 2u);  // banner and build details only
  // The trace covers the last run alone, so names from earlier tests must be gone too.
  EXPECT_TRUE(StartupTrace().empty());
}

// SIGHUP and SIGINT both call no handler but differ in the result: SIGHUP is taken and ignored,
// SIGINT is refused with false. The two user signals differ in the forced flag, so SIGUSR2 gives
// "parse:01".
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
  // At the usual Error level a debug or trace line would be filtered out and the test would pass
  // without proving anything.
  log::SetLevel(log::Level::Trace);
  HandleMainLoopSignal(SIGHUP, {});
  // There is no fixture here, so level and output are put back by hand before the expectation.
  log::SetLevel(log::Level::Error);
  log::SetOutputForTest(nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST(MainLoopTest, TicksCoalesce) {
  using namespace std::chrono;
  // A fixed time point takes the place of the clock, so the test never sleeps and gives the same
  // result on a slow machine.
  auto t0 = TickSchedule::Clock::time_point{};
  TickSchedule s(t0, seconds(2));
  // The deadline is inclusive: one millisecond short is not due, exactly two seconds is.
  EXPECT_FALSE(s.Due(t0 + milliseconds(1999)));
  EXPECT_TRUE(s.Due(t0 + seconds(2)));
  EXPECT_FALSE(s.Due(t0 + seconds(2)));  // handled: not due again
  // The loop was busy for ten seconds: one tick, the missed ones dropped,
  // and the next deadline stays on the two-second grid.
  EXPECT_TRUE(s.Due(t0 + seconds(13)));
  EXPECT_FALSE(s.Due(t0 + seconds(13)));
  // After the tick at 2 the deadline was 4. At 13 the points 4, 6, 8, 10 and 12 had passed and
  // gave one tick; the next is 14, not 13 + 2 = 15.
  EXPECT_EQ(s.next_deadline(), t0 + seconds(14));
  EXPECT_TRUE(s.Due(t0 + seconds(14)));
}

// The count follows the mask the thread runs under, not the machine: a
// thread pinned to one processor reads 1, one pinned to two reads 2, and
// the quota caps what the mask allows.
TEST(ProcessorsTest, AffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  // Process id 0 means the calling thread. The processors to pin to are taken from this mask,
  // since others may not be open to the process.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  EXPECT_EQ(AffinityProcessors(), static_cast<int>(cpus.size()));
  // With a single allowed processor the round for two is left out.
  for (size_t pinned = 1; pinned <= std::min<size_t>(2, cpus.size()); ++pinned) {
    int seen = 0;
    // The pinning applies to the calling thread and ends with it. The join comes before seen is
    // read.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < pinned; ++i) CPU_SET(cpus[i], &set);
      // When pinning is refused seen stays 0, and the expectation below fails.
      if (sched_setaffinity(0, sizeof set, &set) == 0) seen = AffinityProcessors();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(pinned));
  }
}

// The smallest usable figure wins, and the result is at least one: mask 16, quota 12 and 8 online
// give 8. A quota or online count of 0 is ignored, but an empty mask gives 1 even with 8 online.
TEST(ProcessorsTest, CountFromMaskQuotaAndOnline) {
  struct Case {
    int affinity;
    std::optional<int> quota;
    int online;
    int want;
  };
  for (const Case& c : std::vector<Case>{{8, std::nullopt, 8, 8},
                                         {1, std::nullopt, 8, 1},
                                         {1, 4, 8, 1},   // pinned to one core under a larger quota
                                         {8, 2, 8, 2},   // quota below the mask
                                         {4, 4, 4, 4},
                                         {0, std::nullopt, 8, 1},
                                         {3, 0, 8, 3},    // no usable quota
                                         {16, 12, 8, 8},  // a mask wider than the processors online
                                         {4, std::nullopt, 0, 4}})  // online count unknown
    EXPECT_EQ(ProcessorCount(c.affinity, c.quota, c.online), c.want) << c.affinity << " " << c.online;
}

// A scratch file system root: files written below it, removed at the end.
struct ScratchRoot {
  // Stays empty when the directory could not be made, which tests check before writing. The
  // destructor deletes the tree, so a copy of this object would remove it while the first is still
  // in use.
  std::string root;
  ScratchRoot() {
    // A writable array, because mkdtemp fills in the X characters in place.
    char dir[] = "/tmp/dorrik-cg-XXXXXX";
    if (mkdtemp(dir)) root = dir;
  }
  ~ScratchRoot() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of the
    // destructor.
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  void Write(const std::string& path, const std::string& text) const {
    // The path must begin with a slash and is joined as text; joined as filesystem paths, an
    // absolute path would replace the root. "/cpu/cpu.cfs_quota_us" creates "/cpu" below the root,
    // while "/cpu.max" needs just the root itself.
    std::filesystem::create_directories(root + path.substr(0, path.rfind('/')));
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // next read. An existing file is overwritten.
    std::ofstream(root + path) << text;
  }
};

// Quota divided by period is rounded down, but not below one: 250000 / 100000 gives 2 and 50000 /
// 100000 gives 1. An absent file and "max" both mean no quota without an error; text that does not
// parse is an error.
TEST(ProcessorsTest, CpuQuotaFiles) {
  ScratchRoot s;
  ASSERT_FALSE(s.root.empty());
  const std::string& root = s.root;
  EXPECT_FALSE(ReadCpuQuota(root).processors.has_value());  // no files: no quota
  EXPECT_TRUE(ReadCpuQuota(root).error.empty());
  struct Case {
    const char* text;
    std::optional<int> want;
    bool error;
  };
  for (const Case& c : std::vector<Case>{{"max 100000\n", std::nullopt, false},
                                         {"250000 100000\n", 2, false},
                                         {"50000 100000\n", 1, false},  // half a processor is one
                                         {"200000\n", 2, false},        // the default period
                                         {"150000 50000", 3, false},
                                         {"junk\n", std::nullopt, true},
                                         {"100000 junk\n", std::nullopt, true},
                                         {"-5 100000\n", std::nullopt, true},
                                         {"\n", std::nullopt, true}}) {
    s.Write("/cpu.max", c.text);
    CpuQuotaResult r = ReadCpuQuota(root);
    EXPECT_EQ(r.processors, c.want) << c.text;
    EXPECT_EQ(!r.error.empty(), c.error) << c.text;
  }
  // Takes away the last malformed cpu.max, leaving the quota and period pair under cpu/ as the
  // source.
  std::remove((root + "/cpu.max").c_str());
  s.Write("/cpu/cpu.cfs_quota_us", "300000\n");
  s.Write("/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(ReadCpuQuota(root).processors, 3);
  // In this format -1 stands for no limit, whereas a negative figure in cpu.max was an error
  // above.
  s.Write("/cpu/cpu.cfs_quota_us", "-1\n");
  EXPECT_FALSE(ReadCpuQuota(root).processors.has_value());
  s.Write("/cpu/cpu.cfs_quota_us", "200000\n");
  // A positive quota without its period cannot be turned into processors, so it is reported and
  // not guessed.
  std::remove((root + "/cpu/cpu.cfs_period_us").c_str());
  EXPECT_FALSE(ReadCpuQuota(root).error.empty());
}

// The quota that binds is the process's own group's, or an ancestor's when
// that is smaller, below wherever the hierarchy is mounted; not the root's.
TEST(ProcessorsTest, ProcessOwnCgroup) {
  // In a mountinfo line the fourth field is the part of the hierarchy that is mounted, the fifth
  // the mount point, and the type follows the lone dash. The proc line is there to be passed over.
  const std::string v2_mounts =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  struct Case {
    const char* name;
    // An empty text means that the file is not written at all.
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int> want;
    bool error;
  };
  // In "v2 ancestor smaller" the group has no limit, pod1 allows 2 and kubepods 4, so 2 binds. In
  // the cpu,cpuacct case the mount root equals the group's path, so its files lie at the mount
  // point itself, and 150000 / 100000 gives 1.
  const std::vector<Case> cases = {
      {"v2 own group",
       "0::/system.slice/dorrik.service\n",
       v2_mounts,
       {{"/sys/fs/cgroup/system.slice/dorrik.service/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
       1,
       false},
      {"v2 ancestor smaller",
       "0::/kubepods/pod1/c1\n",
       v2_mounts,
       {{"/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/kubepods/cpu.max", "400000 100000\n"}},
       2,
       false},
      {"v2 root quota of another group ignored",
       "0::/a\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/b/cpu.max", "100000 100000\n"}},
       std::nullopt,
       false},
      {"v2 namespace root mounted at the group",
       "0::/\n",
       v2_mounts,
       {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       3,
       false},
      {"v1 cpu,cpuacct, group below the mount root",
       "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n0::/\n",
       "25 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
       "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
       "32 25 0:28 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1,
       false},
      {"v1 whole hierarchy mounted, own group and parent",
       "3:cpu:/svc/dorrik\n",
       "40 1 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
       {{"/sys/fs/cgroup/cpu/svc/dorrik/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/svc/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu/svc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"}},
       5,
       false},
      {"escaped mount point",
       "0::/g\n",
       "30 1 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg two/g/cpu.max", "200000 100000\n"}},
       2,
       false},
      {"an unreadable quota is reported, the others still count",
       "0::/a/b\n",
       v2_mounts,
       {{"/sys/fs/cgroup/a/b/cpu.max", "junk\n"}, {"/sys/fs/cgroup/a/cpu.max", "400000 100000\n"}},
       4,
       true},
      {"no cgroup files: the hierarchy root",
       "",
       "",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2,
       false},
  };
  for (const Case& c : cases) {
    // A new root for each case, so no quota file of an earlier case can count.
    ScratchRoot s;
    ASSERT_FALSE(s.root.empty());
    if (!c.cgroup.empty()) s.Write("/proc/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) s.Write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) s.Write(path, text);
    CpuQuotaResult r = ReadProcessCpuQuota(s.root);
    EXPECT_EQ(r.processors, c.want) << c.name;
    // Value and error are checked separately because they can come together: junk in /a/b sets the
    // error while /a still yields 4.
    EXPECT_EQ(!r.error.empty(), c.error) << c.name << ": " << r.error;
  }
}

TEST(ProcessorsTest, CgroupDirsWalkUpToTheMount) {
  // The group's own directory comes first, then each parent, ending with the mount point.
  EXPECT_EQ(CgroupCpuDirs("0::/a/b\n", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
  // A group outside what is mounted: the mount's own directory only.
  EXPECT_EQ(CgroupCpuDirs("0::/other\n", "30 1 0:26 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"),
            (std::vector<std::string>{"/sys/fs/cgroup"}));
  // A v1 line without the cpu controller, or without its mount, adds nothing.
  EXPECT_TRUE(CgroupCpuDirs("5:memory:/x\n3:cpu:/y\n", "32 1 0:28 / /m rw - cgroup cgroup rw,memory\n").empty());
}

// Pinned to one processor, the count in force is one, whatever the quota.
TEST(ProcessorsTest, SetFromTheMask) {
  int seen = 0;
  // A separate thread takes the pinning, so the test's main thread keeps its mask.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Finds the first allowed processor. The loop ends because a running thread has at least one
    // in its mask.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return;
    ScratchRoot s;
    // A quota of four against a mask of one, so a result of 1 can come only from the mask.
    s.Write("/sys/fs/cgroup/cpu.max", "400000 100000\n");
    // Called on the pinned thread, since the mask consulted is that of the caller.
    SetMaxProcsFromQuota(s.root);
    seen = MaxProcs();
  }).join();
  EXPECT_EQ(seen, 1);
  SetMaxProcsFromQuota();  // back to this process's own count for the tests after
}

}  // namespace
}  // namespace dorrik
