#include "core/log/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/settings/parse.h"
#include "core/time/time_text.h"

namespace dorrik::log {
namespace {

struct HookSlot {
  Level min_level;
  Hook hook;
};

struct Logger {
  std::mutex mu;            // guards output and the write itself
  int fd = 2;               // before InitDebugLogging: standard error
  int file_fd = -1;         // the remembered log file, when any
  std::function<void(std::string_view)> test_sink;
  std::mutex hooks_mu;
  std::vector<HookSlot> hooks;
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // never destroyed: threads log until exit
  return *logger;
}

const char kHex[] = "0123456789abcdef";

// A message never forges a line: control characters are written escaped.
void AppendSafe(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
}

// The id and key come from senders (X-Request-Id, Qz-Msg-Id) and stand
// before the message: a blank or "=" in them would start a field of the
// sender's choosing. Every byte outside printable ASCII, the blank, "=" and
// the backslash itself (so the escaping reads back unambiguously) is
// written as \xHH.
void AppendField(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '=' && c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.append("\\x");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  const std::string s = settings::ToLower(text);
  if (s == "panic") return Level::Panic;
  if (s == "fatal") return Level::Fatal;
  if (s == "error") return Level::Error;
  if (s == "warn" || s == "warning") return Level::Warning;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  return std::nullopt;
}

void SetLevel(Level level) { detail::g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void AddHook(Level min_level, Hook hook) {
  auto& l = TheLogger();
  std::lock_guard g(l.hooks_mu);
  l.hooks.push_back({min_level, std::move(hook)});
}

std::string FormatTimeNanos(int64_t unix_nanos) { return FormatRfc3339(unix_nanos, TimeZone::Local); }

void Write(Level level, const Tag& tag, std::string_view message) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string time = FormatTimeNanos(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);

  auto& l = TheLogger();
  {
    // Hooks first, outside the write lock.
    std::lock_guard g(l.hooks_mu);
    if (!l.hooks.empty()) {
      Entry e{level, time, tag, message};
      for (auto& h : l.hooks)
        if (static_cast<int>(level) <= static_cast<int>(h.min_level)) h.hook(e);
    }
  }

  std::string line;
  line.reserve(96 + message.size());
  line.append("time=").append(time);
  line.append(" level=").append(LevelName(level));
  line.append(" src=dp id=");
  if (tag.has_record) AppendField(line, tag.id); else line.append("<nil>");
  line.append(" key=");
  if (tag.has_record) AppendField(line, tag.key); else line.append("<nil>");
  if (!message.empty()) {
    line.append(" msg=");
    AppendSafe(line, message);
  }
  line.push_back('\n');

  std::lock_guard g(l.mu);
  if (l.test_sink) {
    l.test_sink(line);
    return;
  }
  WriteAll(l.fd, line);
}

std::optional<std::string> setLogToFile(const std::string& path) {
  // The callers pass a resolved path: a link put in its place since is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  auto& l = TheLogger();
  std::lock_guard g(l.mu);
  if (fd < 0) {
    std::string err = "cannot open " + path + ": " + std::strerror(errno);
    l.file_fd = -1;  // forgotten, but the output stays where it was
    return err;
  }
  int old_file = l.file_fd;
  l.fd = fd;
  l.file_fd = fd;
  if (old_file >= 0 && old_file != fd) ::close(old_file);
  return std::nullopt;
}

void setLogToStdout() {
  auto& l = TheLogger();
  std::lock_guard g(l.mu);
  int old = l.fd;
  l.fd = 1;
  if (l.file_fd >= 0) {
    ::close(l.file_fd);
    l.file_fd = -1;
  } else if (old != 1 && old != 2) {
    // a file that failed a later switch: it is still our output, close it now
    ::close(old);
  }
}

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  auto& l = TheLogger();
  std::lock_guard g(l.mu);
  l.test_sink = std::move(sink);
}

void InitDebugLogging() {
  auto& l = TheLogger();
  {
    std::lock_guard g(l.mu);
    l.fd = 1;
  }
  SetLevel(Level::Error);
}

void FatalExit() { std::exit(1); }

void Panic(std::string message) { throw PanicError(std::move(message)); }

}  // namespace dorrik::log
