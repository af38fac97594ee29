// The HAR runner: an operator uploads a HAR file (a recording of HTTP
// transactions) and an external replay script plays it, one job at a time.
//
//   curl -F file=@x.har -H "apikey: k1" -X POST
//     "localhost:9101/dp-play-har?org=o1&app=a1&app-domain=d1&job-id=j1&timeout=60"
//   curl -X POST "localhost:9101/dp-har-job-status?job-id=j1"
//     {"Running":true,"Success":false,"Reason":""}
//
// The upload is saved in the runner's own folder (0700, made under the
// temporary root) by the last element of its file name, created
// exclusively and never through a link, and removed when the job ends. The
// job runs "python3 <HAR_SCRIPT_PATH> -i <saved file>" (no shell) in a
// process group of its own, killed at the deadline. After a script that
// ends in time the job stays running for `settle` more (the replayed
// traffic reaches the upload meanwhile). Outcomes: Success true; Success
// false with Reason "Failed" (the script exited with another status than
// 0, or could not start); Success false with Reason "Timeout".
//
// The upload's "apikey" header and its "org", "app" and "app-domain"
// query values are published whole for the connectors and the application
// identification, which read them in HAR-runner mode.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/har_job.h"
#include "core/http/message.h"

namespace dorrik::commands {

struct HarRunnerOptions {
  std::string temp_root = "/tmp";  // the runner's folder is made below it
  // The replay script's path, asked at every job (HAR_SCRIPT_PATH).
  std::function<std::string()> script_path;
  std::string python = "python3";  // looked up on PATH
  std::chrono::milliseconds settle{std::chrono::seconds(10)};
  size_t max_file_bytes = 64u << 20;
  size_t max_output_bytes = 1u << 20;  // of the script's output, logged
};

struct HarJobStatusType {
  bool Running = false;
  bool Success = false;
  std::string Reason;
};

// Sets the runner up; with `make_folder` (HAR-runner mode) makes its
// folder now, else at the first upload. A folder that cannot be made is
// logged and the uploads fail to save. Call once at start, before the
// commands answer; again only from tests.
void InitHarRunner(HarRunnerOptions options, bool make_folder = true);
// The runner's folder; empty while not made.
std::string HarRunnerFolder();

// "dp-play-har" and "dp-har-job-status".
void PlayHar(const http::Request& rq, http::Response& rs);
void HarStatus(const http::Request& rq, http::Response& rs);
void RegisterHarCommands();

// The status of `job_id` when it is the latest job's.
std::optional<HarJobStatusType> harJobStatusOf(std::string_view job_id);
// Whether a job holds the runner now.
bool HarJobRunning();

// The stored name of an upload: the last element of `filename`; empty
// (refused) when that is empty, ".", ".." or holds a NUL byte.
std::string HarStoredName(std::string_view filename);

// Runs `argv` (argv[0] looked up on PATH) with output and error captured
// together, at most `max_output` bytes kept, until `deadline`.
struct ProgramResult {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // the exit code; -1 when killed by a signal
  std::string output;
  std::string error;  // why it did not start
};
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                         size_t max_output);

}  // namespace dorrik::commands
