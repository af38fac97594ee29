/*
 * Offers CPU profiles and related look-ups over a separate HTTP listener. InitProfiler builds the
 * address, sets up the routes once and serves; a profile request is checked on the calling thread
 * and then captured on its own. One atomic flag allows a single capture at a time, whichever way
 * it is started. Without gperftools in the build the routes remain, but a capture ends with an
 * error text.
 */
#include "commands/profiler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/http/server.h"
#include "core/log/log.h"
#include "core/log/summed_log_line.h"

#ifdef DORRIK_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

namespace dorrik::commands {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

// True while a capture runs. CaptureCpuProfile sets it and ProfilingSlot resets it; other code
// only reads it.
std::atomic<bool> g_profiling{false};

// Clears the one-profile flag however the capture ends.
struct ProfilingSlot {
  ~ProfilingSlot() { g_profiling.store(false, std::memory_order_release); }
};

std::string TempRoot() {
  // A TMPDIR that is set but empty counts as unset.
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

void Index(http::Response& rs) {
  rs.Set(200,
         "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
         "Types of profiles available:\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line of the process</li>\n"
         "<li><a href=\"profile\">profile</a>: a CPU profile over ?seconds=N (default 30), in gperftools' "
         "format</li>\n"
         "<li><a href=\"symbol\">symbol</a>: program addresses (POST, joined by +) to symbol names</li>\n"
         "</ul>\n</body>\n</html>\n",
         "text/html; charset=utf-8");
}

void HandleIndex(const http::ExchangePtr& ex) {
  // The path is compared in full, so an unknown name that reaches this handler gets 404 and not
  // the index page.
  if (ex->request().path != "/debug/pprof/") {
    ex->response().Set(404, "Unknown profile\n", kText);
    return;
  }
  Index(ex->response());
}

void HandleTrigger(const http::ExchangePtr& ex) {
  // Static, so that all triggers are noted in the same object.
  static log::SummedLogLine trigger(log::Level::Error, "Triggering profiler:");
  trigger.Note();
  Index(ex->response());
}

void HandleCmdline(const http::ExchangePtr& ex) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a zero byte. Only the last one is removed; those between
  // the arguments stay as separators.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  ex->response().Set(200, std::move(args), kText);
}

// Seconds as the query gives them; unreadable or not positive: 30.
int64_t ProfileSeconds(const http::Request& rq) {
  int64_t sec = 0;
  if (auto v = rq.QueryValue("seconds")) {
    auto r = std::from_chars(v->data(), v->data() + v->size(), sec);
    // A number too large for the type becomes the maximum, so that HandleProfile refuses it for
    // its length and does not quietly run 30 seconds. By contrast "45s" and "-5" both give 30.
    if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
    if (r.ec != std::errc() || r.ptr != v->data() + v->size()) sec = 0;
  }
  return sec > 0 ? sec : 30;
}

void HandleProfile(const http::ExchangePtr& ex) {
  const int64_t sec = ProfileSeconds(ex->request());
  // One profile runs at a time: a span of years would hold the only slot.
  if (sec > kMaxProfileSeconds) {
    ex->response().Set(400,
                       "Could not enable CPU profiling: profile duration exceeds the limit of " +
                           std::to_string(kMaxProfileSeconds) + " seconds\n",
                       kText);
    return;
  }
  // An early answer only: another request can still take the slot before the thread starts. The
  // exchange in CaptureCpuProfile decides, and its refusal comes back through err.
  if (CpuProfileRunning()) {
    ex->response().Set(500, "Could not enable CPU profiling: a CPU profile is already being taken\n", kText);
    return;
  }
  // The capture waits out its span: on a thread of its own, never on an
  // I/O thread or the shared workers. One at a time, so one such thread.
  std::thread([ex, sec] {
    // The thread has its own copies of ex and sec, because HandleProfile has returned long before
    // the capture ends.
    std::string err;
    std::string data = CaptureCpuProfile(std::chrono::seconds(sec), &err);
    if (!err.empty()) {
      ex->response().Set(500, "Could not enable CPU profiling: " + err + "\n", kText);
      return;
    }
    auto& rs = ex->response();
    rs.Set(200, std::move(data), "application/octet-stream");
    rs.headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
  }).detach();
}

// One "0x<hex>" address, "0x" optional.
bool ParseAddress(std::string_view s, uintptr_t* out) {
  // A bare "0x" is not shortened and fails below, as parsing stops at the x. The whole word must
  // be hexadecimal, so "12g" is refused too.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void HandleSymbol(const http::ExchangePtr& ex) {
  const auto& rq = ex->request();
  // Addresses come in the body of a POST and in the raw query string of other methods.
  std::string_view list = rq.method == "POST" ? std::string_view(rq.body) : std::string_view(rq.query);
  std::string out;
  if (list.empty()) {
    // The symbol protocol's probe: symbols are offered.
    out = "num_symbols: 1\n";
  }
  while (!list.empty()) {
    size_t plus = list.find('+');
    std::string_view word = list.substr(0, plus);
    // The list moves on before any continue, so a word that is skipped cannot stall the loop. From
    // "0x10+zz+0x20" the words are taken in turn and only "zz" fails to parse.
    list = plus == std::string_view::npos ? std::string_view() : list.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    uintptr_t addr = 0;
    if (!ParseAddress(word, &addr)) continue;
    Dl_info info{};
    // Names of the dynamic symbol table only; others are left out, as an
    // address with no known symbol is.
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    // The address is repeated as it was sent, which lets the client match names to its own list.
    out += std::string(word) + " " + info.dli_sname + "\n";
  }
  ex->response().Set(200, std::move(out), kText);
}

void HandleTrace(const http::ExchangePtr& ex) {
  ex->response().Set(501, "execution traces are not offered by this process; use /debug/pprof/profile\n", kText);
}

}  // namespace

bool CpuProfileRunning() { return g_profiling.load(std::memory_order_acquire); }

std::string CaptureCpuProfile(std::chrono::milliseconds span, std::string* error) {
  bool expected = false;
  // Test and set are one step, so of several callers at once exactly one goes on. The strong form
  // does not fail without cause.
  if (!g_profiling.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    *error = "a CPU profile is already being taken";
    return {};
  }
  // Must be created only after the flag is won; any earlier, a refused caller would clear the flag
  // of the capture in progress.
  ProfilingSlot slot;
#ifndef DORRIK_HAVE_GPERFTOOLS
  (void)span;
  *error = "the CPU profiler is not built into this process";
  return {};
#else
  // The profiler writes to a file by name: a folder of our own (0700), so
  // that no other user can plant or read it.
  std::string dir = TempRoot() + "/dorrik-pprof-XXXXXX";
  // mkdtemp replaces the X characters in place, so the file name may be built only afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    *error = std::string("cannot make a folder for the profile: ") + std::strerror(errno);
    return {};
  }
  const std::string file = dir + "/cpu.prof";
  // Declared after dir and file, it is destroyed before them and its references stay valid. Being
  // in place before the profiler starts, it also covers the failing returns. The file goes first
  // because rmdir removes only an empty folder.
  struct Cleanup {
    const std::string& dir;
    const std::string& file;
    ~Cleanup() {
      ::unlink(file.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{dir, file};

  if (!ProfilerStart(file.c_str())) {
    *error = "cpu profiling already in use or the profile file cannot be written";
    return {};
  }
  // Blocks the calling thread for the whole span.
  std::this_thread::sleep_for(span);
  // Stopping writes out the remaining samples, so the file is opened only after this.
  ProfilerStop();

  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read the profile: ") + std::strerror(errno);
    return {};
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated; it does not mean the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Callers judge success by the error text, so an empty result needs one.
  if (data.empty()) *error = "the profiler wrote an empty profile";
  return data;
#endif
}

void AddProfilerRoutes(http::Router& router) {
  router.Add("", "/debug/pprof/", HandleIndex);
  router.Add("", "/debug/pprof/cmdline", HandleCmdline);
  router.Add("", "/debug/pprof/profile", HandleProfile);
  router.Add("", "/debug/pprof/symbol", HandleSymbol);
  router.Add("", "/debug/pprof/trace", HandleTrace);
  router.Add("", "/", HandleTrigger);
  router.Add("", "/dp-profiler", HandleTrigger);
}

// Fills in a missing port or host and joins them. The default host is the loopback address, so
// without a configured host the listener is reachable only from this machine.
std::string ProfilerAddress(const ProfilerOptions& options) {
  std::string port = options.port;
  if (port.empty()) {
    port = "9110";
    LError(nullptr, "profiler port not available defaulting to: ", port);
  }
  std::string host = options.host;
  if (host.empty()) {
    host = "127.0.0.1";
    LInfo(nullptr, "profiler service name  not available defaulting to: ", host);
  }
  LError(nullptr, "profiler started: ", host, " on port: ", port);
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and "9110" give
  // "[::1]:9110". One that already has brackets is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + port;
}

void InitProfiler(const ProfilerOptions& options) {
  // The listener gets only a pointer to the router, so the router must outlive this call. The once
  // flag keeps a second call from adding the routes again.
  static http::Router router;
  static std::once_flag once;
  std::call_once(once, [] { AddProfilerRoutes(router); });
  http::ListenerOptions o;
  o.address = ProfilerAddress(options);
  o.label = "PROFILER: ";
  o.router = &router;
  o.body_limit = 1u << 20;  // symbol look-ups only
  std::string err = http::Serve(std::move(o));
  LError(nullptr, "profiler is exiting err: ", err);
}

}  // namespace dorrik::commands
