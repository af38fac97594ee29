// The profiler endpoint: runtime profiles of the live process over HTTP, on
// a listener of its own beside the command service.
//
//   /debug/pprof/           the index of what is offered
//   /debug/pprof/cmdline    the command line, arguments separated by NUL
//   /debug/pprof/profile    a CPU profile over "seconds" (default 30), in
//                           gperftools' profile format (read it with
//                           `pprof build/dorrik profile`)
//   /debug/pprof/symbol     program addresses to symbol names: GET answers
//                           "num_symbols: 1", a POST body (or the query) of
//                           addresses joined by "+" answers one
//                           "0x<addr> <name>" line per address it knows
//   /debug/pprof/trace      not offered here: 501
//   / and /dp-profiler      log "Triggering profiler:", then the index
//
// One CPU profile is taken at a time; a request meanwhile gets 500, and
// one for more than kMaxProfileSeconds gets 400. The listener has no login, so it stays on the loopback unless an operator
// names another address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/http/router.h"

namespace dorrik::commands {

// The longest CPU profile a request may ask for: 10 minutes.
inline constexpr int64_t kMaxProfileSeconds = 600;

struct ProfilerOptions {
  std::string port;  // DP_PROFILER_PORT; 9110 when empty
  std::string host;  // DP_PROFILER_SERVER_NAME; 127.0.0.1 when empty
};

// Runs the profiler's listener until it fails (logged once); never
// restarted.
void InitProfiler(const ProfilerOptions& options);

// "host:port", logging each default taken and the "profiler started: "
// line.
std::string ProfilerAddress(const ProfilerOptions& options);

// The profiler's routes, added to `router` (the listener's own table).
void AddProfilerRoutes(http::Router& router);

// Takes one CPU profile over `span` and answers its file's bytes. Empty
// with `error` set when a profile is already being taken, when the
// profiler is not built in or when it cannot start.
std::string CaptureCpuProfile(std::chrono::milliseconds span, std::string* error);

// Whether a CPU profile is being taken now.
bool CpuProfileRunning();

}  // namespace dorrik::commands
