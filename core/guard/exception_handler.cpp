/*
 * Holds the process-wide state behind the guards and turns a caught exception into a readable
 * record. Recover takes the stack, adds to the counter, reads the message, logs both, then stores
 * one text per label, so a later failure replaces an earlier one. The map has its own
 * reader-writer lock; the switch is a separate atomic which that lock does not protect.
 */
#include "core/guard/exception_handler.h"

#include <execinfo.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "core/log/log.h"
#include "core/time/time_text.h"

namespace dorrik::guard {
namespace {

std::atomic<bool> g_enabled{true};

struct Exceptions {
  std::shared_mutex mu;
  std::map<std::string, std::string> last;
};

Exceptions& TheExceptions() {
  static Exceptions e;
  return e;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc memory, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// "mangled(+0x..)" or "binary(mangled+0x12) [0x...]": demangle the symbol part.
std::string PrettyFrame(const char* raw) {
  std::string s(raw);
  auto open = s.find('(');
  // In "bin(_Z3foov+0x12)" the parenthesis is at 3 and the plus at 11, so the symbol is the 7
  // characters between them. Searching from the parenthesis ignores a plus in the path;
  // "bin(+0x12)" has no symbol and is returned unchanged.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string sym = s.substr(open + 1, plus - open - 1);
  return s.substr(0, open + 1) + Demangle(sym.c_str()) + s.substr(plus);
}

// Go's time.Time text: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string TimeText() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FormatGoTime(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec, TimeZone::Local);
}

}  // namespace

bool ExceptionHandlingEnabled() { return g_enabled.load(std::memory_order_relaxed); }

bool ToggleExceptionHandling() {
  bool old = g_enabled.load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so two toggles at the same time flip the switch twice instead
  // of losing one.
  while (!g_enabled.compare_exchange_weak(old, !old, std::memory_order_relaxed)) {
  }
  return !old;
}

void SetExceptionHandling(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::map<std::string, std::string> GetExceptions() {
  auto& e = TheExceptions();
  std::shared_lock lock(e.mu);
  return e.last;
}

std::string StackTraceText(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  // backtrace_symbols returns a single malloc block, so one free releases all the names. It is
  // null when memory runs out, and raw addresses are printed instead.
  std::unique_ptr<char*, void (*)(void*)> names(backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function; with `skip` 1 the text starts at frame 2.
  for (int i = 1 + skip; i < n; ++i) {
    if (names) {
      out.append(PrettyFrame(names.get()[i]));
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out.append(buf);
    }
    out.push_back('\n');
  }
  return out;
}

std::string CurrentExceptionMessage() {
  std::exception_ptr p = std::current_exception();
  if (!p) return {};
  // Rethrowing lets the catch clauses sort the exception by type.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer would be undefined, so a thrown null gets a fixed
    // text.
    return s ? s : "<nil>";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? "exception of type " + Demangle(t->name()) : "unknown exception";
  }
}

namespace detail {

void Recover(std::string_view label, std::atomic<uint64_t>& counter) {
  // Skip this function's frame so the trace starts at the guard's caller.
  std::string stack = StackTraceText(1);
  counter.fetch_add(1, std::memory_order_relaxed);
  std::string message = CurrentExceptionMessage();
  LError(nullptr, "Exception:", message);
  LError(nullptr, "Exception during ", label, " Stack:", stack);

  std::string text;
  text.reserve(64 + message.size() + stack.size());
  text.append("msg:\n").append(message).append("\n Time:\n").append(TimeText());
  text.append("\nStack:\n").append(stack);

  auto& e = TheExceptions();
  // The text is complete before the lock is taken, so formatting never holds up readers.
  std::unique_lock lock(e.mu);
  e.last[std::string(label)] = std::move(text);
}

}  // namespace detail

void ResetExceptionsForTest() {
  auto& e = TheExceptions();
  std::unique_lock lock(e.mu);
  e.last.clear();
  g_enabled.store(true, std::memory_order_relaxed);
}

}  // namespace dorrik::guard
