/*
 * Drives the HAR runner from upload to final status, with a stub script in place of the real
 * replay. Requests are built by hand and passed straight to the handlers, so no network or command
 * table is involved. A fixture gives its tests a new folder, small limits and a captured log. An
 * accepted upload is answered while its job may still run, so the tests wait for the runner to be
 * idle before they read an outcome or clean up.
 */
#include "commands/har_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/log/log.h"

namespace dorrik::commands {
namespace {

namespace fs = std::filesystem;

constexpr char kBoundary[] = "HarBoundary";

http::Request Upload(std::string filename, std::string content, std::string query) {
  http::Request rq;
  rq.method = "POST";
  rq.path = "/dp-play-har";
  rq.query = std::move(query);
  rq.target = rq.path + "?" + rq.query;
  rq.headers.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  rq.headers.Add("apikey", "k1");
  // A delimiter line is the boundary behind two dashes, and the closing one has two more after it.
  // The CRLF before a delimiter belongs to the delimiter, so a content of 4097 bytes counts as
  // 4097.
  rq.body = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary +
            "--\r\n";
  return rq;
}

http::Response Call(void (*fn)(const http::Request&, http::Response&), const http::Request& rq) {
  http::Response rs;
  fn(rq, rs);
  return rs;
}

http::Request Status(std::string id) {
  http::Request rq;
  rq.method = "POST";
  rq.path = "/dp-har-job-status";
  rq.query = "job-id=" + id;
  return rq;
}

class HarRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    root_ = fs::temp_directory_path() / ("dorrik-hartest-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    HarRunnerOptions o;
    o.temp_root = root_.string();
    o.script_path = [] { return std::string(DORRIK_SOURCE_DIR) + "/tests/support/har_stub.py"; };
    // With the default of ten seconds each job would hold the runner that long after its script
    // ended.
    o.settle = std::chrono::milliseconds(0);
    o.max_file_bytes = 4096;
    o.max_output_bytes = 1000;
    InitHarRunner(std::move(o));
    folder_ = HarRunnerFolder();
    ASSERT_FALSE(folder_.empty());
    level_ = log::CurrentLevel();
    log::SetLevel(log::Level::Error);
    // A job outlives the call that starts it and may log while a test reads, so the sink and
    // Logged take the same mutex.
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // This comes first: a job still running would log through a sink that points at this fixture
    // and use a folder that is about to go.
    WaitIdle();
    log::SetOutputForTest(nullptr);
    log::SetLevel(level_);
    fs::remove_all(root_);
  }
  // Polls without a limit of its own; the job's timeout is what ends the wait.
  static void WaitIdle() {
    while (HarJobRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool Logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  fs::path root_;
  std::string folder_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  log::Level level_ = log::Level::Info;
};

// A trailing slash does not empty the name, so "dir/" gives "dir", while "a/./" comes down to a
// single dot and is refused. The NUL case passes its length, since a plain literal would end at
// the NUL.
TEST(HarStoredName, KeepsOnlyTheLastElement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x.har", "x.har"},        {"../../x.har", "x.har"}, {"/etc/x.har", "x.har"}, {"dir/", "dir"},
      {"", ""},                  {".", ""},                {"..", ""},              {"a/..", ""},
      {"/", ""},                 {"a/./", ""},             {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HarStoredName(c.in), c.out) << c.in;
}

// Timeouts of 0 and -4 are accepted at upload and show up later as the outcome Timeout, not as an
// error reply.
TEST_F(HarRunnerTest, JobOutcomes) {
  struct Case {
    const char* id;
    const char* stub;  // the HAR file's "stub" member
    const char* timeout;
    bool success;
    const char* reason;
  } cases[] = {
      // Deadlines of jobs that must finish are far off: python3 alone can
      // take seconds to start on a loaded machine.
      {"ok", R"({"exit":0})", "120", true, ""},
      {"fails", R"({"exit":3})", "120", false, "Failed"},
      {"slow", R"({"sleep":30})", "1", false, "Timeout"},
      {"zero", R"({})", "0", false, "Timeout"},
      {"negative", R"({})", "-4", false, "Timeout"},
  };
  for (const auto& c : cases) {
    // The first case gives {"stub":{"exit":0},"log":{"entries":[]}}; the empty list is what the
    // stub reports as 0 entries.
    std::string har = std::string(R"({"stub":)") + c.stub + R"(,"log":{"entries":[]}})";
    http::Response rs = Call(PlayHar, Upload("../../x.har", har, std::string("org=o1&app=a1&app-domain=d1&job-id=") +
                                                                  c.id + "&timeout=" + c.timeout));
    ASSERT_EQ(rs.status, 200) << c.id << rs.body;
    EXPECT_EQ(rs.body, "\"Job Submitted\"");
    // Running from acceptance on; the file is saved by its last name.
    EXPECT_TRUE(fs::exists(fs::path(folder_) / "x.har") || !HarJobRunning()) << c.id;
    WaitIdle();
    rs = Call(HarStatus, Status(c.id));
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(rs.body, std::string(R"({"Running":false,"Success":)") + (c.success ? "true" : "false") +
                           R"(,"Reason":")" + c.reason + R"("})")
        << c.id;
    // The file must be gone once the runner is idle: the next case saves under the same name, and
    // exclusive creation would fail on a leftover.
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "x.har")) << c.id;
  }
  EXPECT_TRUE(Logged("Command timed out"));
  EXPECT_TRUE(Logged("har stub: replaying " + folder_ + "/x.har with 0 entries"));
  // Only the latest job is known.
  http::Response rs = Call(HarStatus, Status("ok"));
  // The last case ran as "negative", which replaced "ok" as the known job.
  EXPECT_EQ(rs.status, 404);
  EXPECT_EQ(rs.body, "\"Job ok not found\"");
  // The published values outlive the job that brought them; no job runs at this point.
  auto v = HarJobValuesNow();
  EXPECT_EQ(v->api_key, "k1");
  EXPECT_EQ(v->org, "o1");
  EXPECT_EQ(v->app, "a1");
  EXPECT_EQ(v->app_domain, "d1");
}

// The stub sleeps one second so that the status query and the second upload meet a running job.
TEST_F(HarRunnerTest, OneJobAtATimeAndRunningStatus) {
  http::Response rs = Call(PlayHar, Upload("a.har", R"({"stub":{"sleep":1}})", "job-id=j1&timeout=120"));
  ASSERT_EQ(rs.status, 200);
  rs = Call(HarStatus, Status("j1"));
  EXPECT_EQ(rs.body, R"({"Running":true,"Success":false,"Reason":""})");
  // A second upload meanwhile: refused and not saved.
  rs = Call(PlayHar, Upload("b.har", "{}", "job-id=j2"));
  EXPECT_EQ(rs.status, 429);
  EXPECT_EQ(rs.body, "\"Another job is already running. Please retry\"");
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "b.har"));
  WaitIdle();
  // The refused upload has not replaced j1 as the latest job, so its outcome can still be read.
  EXPECT_EQ(Call(HarStatus, Status("j1")).body, R"({"Running":false,"Success":true,"Reason":""})");
}

TEST_F(HarRunnerTest, RefusedUploadsLeaveTheRunnerFree) {
  // A link planted under the upload's name: neither followed nor removed.
  const fs::path target = root_ / "target";
  std::ofstream(target) << "keep";
  // The link lies in the runner's folder and its target outside, so a write through the link would
  // show as changed content in the target.
  fs::create_symlink(target, fs::path(folder_) / "x.har");

  http::Request not_form;
  not_form.headers.Add("Content-Type", "application/json");
  not_form.body = "{}";
  http::Request no_file = Upload("x.har", "{}", "");
  // The 11 characters of name="file" are found first in the part's field name; filename="x.har"
  // does not match.
  no_file.body.replace(no_file.body.find("name=\"file\""), 11, "name=\"other\"");
  struct Case {
    const char* what;
    http::Request rq;
    const char* reply;
  } cases[] = {
      {"not a form", not_form, "get form err: multipart: the Content-Type is not multipart/form-data"},
      {"no file field", no_file, "get form err: the form has no file named file"},
      {"file too large", Upload("big.har", std::string(4097, 'x'), ""),
       "get form err: multipart: part \"file\" is larger than 4096 bytes"},
      {"dot-dot", Upload("..", "{}", ""), "upload file err: invalid file name"},
      {"empty name", Upload("", "{}", ""), "upload file err: invalid file name"},
      {"planted link", Upload("../x.har", "{}", ""), "upload file err: cannot create "},
  };
  for (const auto& c : cases) {
    http::Response rs = Call(PlayHar, c.rq);
    EXPECT_EQ(rs.status, 400) << c.what;
    EXPECT_EQ(rs.body.rfind(c.reply, 0), 0u) << c.what << ": " << rs.body;
    EXPECT_FALSE(HarJobRunning()) << c.what;
  }
  // A refusal must not clean up what it did not create.
  EXPECT_TRUE(fs::is_symlink(fs::path(folder_) / "x.har"));
  std::ifstream in(target);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep");
  // The runner is free for the next upload.
  http::Response rs = Call(PlayHar, Upload("y.har", "{}", "job-id=after&timeout=120"));
  EXPECT_EQ(rs.status, 200);
}

TEST(RunProgram, CapsOutputAndKillsAtTheDeadline) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child writes 5000 zero bytes, then "err" and a newline, 5004 in all; 1000 are kept and the
  // exit status still comes through.
  ProgramResult r = RunProgram({"sh", "-c", "head -c 5000 /dev/zero; echo err >&2; exit 7"}, far, 1000);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_EQ(r.output.size(), 1000u);

  // A child that keeps the output open is killed with its group.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Both sleeps inherit the output. If just the shell were killed, the background one could hold
  // it open for 30 seconds, far beyond the two allowed below.
  r = RunProgram({"sh", "-c", "sleep 30 & sleep 30"}, soon, 1000);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now(), soon + std::chrono::seconds(2));

  r = RunProgram({"no-such-program-here"}, far, 1000);
  EXPECT_FALSE(r.started);
}

}  // namespace
}  // namespace dorrik::commands
