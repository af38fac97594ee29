// The process-wide leveled logger and its seventeen logging functions.
//
// Every line names the record it concerns (or none): the record's `Id` and
// the last 30 bytes of its `SessionKey` become the line's "id" and "key"
// fields. The functions are macros so that a line below the current level
// costs one relaxed load and one compare: no argument is evaluated or
// formatted.
//
//   LTrace(rec, "rules filter: app ", app);          // print kind
//   LErrorf(nullptr, "bad value %v for %s", v, key); // format kind
//   LPrintln(rec, "a", 1, 2);                         // line kind
//
// The record argument is a pointer (or smart pointer) to any type with
// string members `Id` and `SessionKey`, or nullptr.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/log/text.h"

namespace dorrik::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

std::string_view LevelName(Level level);
// Accepts "panic", "fatal", "error", "warn", "warning", "info", "debug",
// "trace" in any case.
std::optional<Level> ParseLevel(std::string_view text);

namespace detail {
inline std::atomic<int> g_level{static_cast<int>(Level::Info)};
}  // namespace detail

inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::g_level.load(std::memory_order_relaxed);
}
inline Level CurrentLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }
void SetLevel(Level level);

// The tags a line carries. `has_record` false prints "<nil>" for both.
struct Tag {
  bool has_record = false;
  std::string_view id;
  std::string_view key;  // already cut to its last 30 bytes
};

inline std::string_view KeyTail(std::string_view key) {
  return key.size() <= 30 ? key : key.substr(key.size() - 30);
}

inline Tag MakeTag(std::nullptr_t) { return {}; }
template <class R>
Tag MakeTag(const R* r) {
  if (!r) return {};
  return Tag{true, std::string_view(r->Id), KeyTail(std::string_view(r->SessionKey))};
}
template <class R>
Tag MakeTag(R* r) { return MakeTag(static_cast<const R*>(r)); }
template <class R, class D>
Tag MakeTag(const std::unique_ptr<R, D>& r) { return MakeTag(r.get()); }
template <class R>
Tag MakeTag(const std::shared_ptr<R>& r) { return MakeTag(r.get()); }
template <class R>
  requires(!std::is_pointer_v<R>)
Tag MakeTag(const R& r) { return MakeTag(&r); }

// One printed line, handed to the hooks before it is written.
struct Entry {
  Level level;
  std::string_view time;  // the local line's time stamp
  Tag tag;
  std::string_view message;
};

// Called for every printed line at or above `min_level` (more severe),
// on the logging thread, before the local write and outside the write lock.
using Hook = std::function<void(const Entry&)>;
void AddHook(Level min_level, Hook hook);

// Writes one line now. Used by the macros after the level test.
void Write(Level level, const Tag& tag, std::string_view message);

// Output switching. `setLogToFile` opens for append (mode 0644); on failure
// the output stays, the remembered file is forgotten, and the error text is
// returned.
std::optional<std::string> setLogToFile(const std::string& path);
void setLogToStdout();
// Tests: send lines to a callback instead of a file descriptor.
void SetOutputForTest(std::function<void(std::string_view line)> sink);

// Puts the logger in its working state: standard output, level error.
void InitDebugLogging();

// The text of a raised LPanic: an exception type the guards recognise.
struct PanicError : std::exception {
  explicit PanicError(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

[[noreturn]] void FatalExit();
[[noreturn]] void Panic(std::string message);

// RFC 3339 local time with up to nine fraction digits, trailing zeros dropped.
std::string FormatTimeNanos(int64_t unix_nanos);

}  // namespace dorrik::log

#define DORRIK_LOG_PRINT_(lvl, rec, ...)                                              \
  do {                                                                                \
    if (::dorrik::log::Enabled(lvl)) {                                                \
      ::dorrik::log::Write(lvl, ::dorrik::log::MakeTag(rec), ::dorrik::text::Print(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)
#define DORRIK_LOG_FORMAT_(lvl, rec, ...)                                             \
  do {                                                                                \
    if (::dorrik::log::Enabled(lvl)) {                                                \
      ::dorrik::log::Write(lvl, ::dorrik::log::MakeTag(rec), ::dorrik::text::Format(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)
#define DORRIK_LOG_LINE_(lvl, rec, ...)                                               \
  do {                                                                                \
    if (::dorrik::log::Enabled(lvl)) {                                                \
      ::dorrik::log::Write(lvl, ::dorrik::log::MakeTag(rec), ::dorrik::text::Line(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)

#define LTrace(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Trace, rec, __VA_ARGS__)
#define LDebug(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Debug, rec, __VA_ARGS__)
#define LPrint(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Info, rec, __VA_ARGS__)
#define LInfo(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Info, rec, __VA_ARGS__)
#define LWarn(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Warning, rec, __VA_ARGS__)
#define LError(rec, ...) DORRIK_LOG_PRINT_(::dorrik::log::Level::Error, rec, __VA_ARGS__)
#define LFatal(rec, ...)                                                       \
  do {                                                                         \
    if (::dorrik::log::Enabled(::dorrik::log::Level::Fatal)) {                 \
      ::dorrik::log::Write(::dorrik::log::Level::Fatal, ::dorrik::log::MakeTag(rec), \
                           ::dorrik::text::Print(__VA_ARGS__));                \
      ::dorrik::log::FatalExit();                                              \
    }                                                                          \
  } while (0)
#define LPanic(rec, ...)                                                       \
  do {                                                                         \
    std::string dorrik_panic_msg_ = ::dorrik::text::Print(__VA_ARGS__);        \
    ::dorrik::log::Write(::dorrik::log::Level::Panic, ::dorrik::log::MakeTag(rec), dorrik_panic_msg_); \
    ::dorrik::log::Panic(std::move(dorrik_panic_msg_));                        \
  } while (0)

#define LTracef(rec, ...) DORRIK_LOG_FORMAT_(::dorrik::log::Level::Trace, rec, __VA_ARGS__)
#define LDebugf(rec, ...) DORRIK_LOG_FORMAT_(::dorrik::log::Level::Debug, rec, __VA_ARGS__)
#define LPrintf(rec, ...) DORRIK_LOG_FORMAT_(::dorrik::log::Level::Info, rec, __VA_ARGS__)
#define LInfof(rec, ...) DORRIK_LOG_FORMAT_(::dorrik::log::Level::Info, rec, __VA_ARGS__)
#define LErrorf(rec, ...) DORRIK_LOG_FORMAT_(::dorrik::log::Level::Error, rec, __VA_ARGS__)
#define LFatalf(rec, ...)                                                      \
  do {                                                                         \
    if (::dorrik::log::Enabled(::dorrik::log::Level::Fatal)) {                 \
      ::dorrik::log::Write(::dorrik::log::Level::Fatal, ::dorrik::log::MakeTag(rec), \
                           ::dorrik::text::Format(__VA_ARGS__));               \
      ::dorrik::log::FatalExit();                                              \
    }                                                                          \
  } while (0)
#define LPanicf(rec, ...)                                                      \
  do {                                                                         \
    std::string dorrik_panic_msg_ = ::dorrik::text::Format(__VA_ARGS__);       \
    ::dorrik::log::Write(::dorrik::log::Level::Panic, ::dorrik::log::MakeTag(rec), dorrik_panic_msg_); \
    ::dorrik::log::Panic(std::move(dorrik_panic_msg_));                        \
  } while (0)

#define LTraceln(rec, ...) DORRIK_LOG_LINE_(::dorrik::log::Level::Trace, rec, __VA_ARGS__)
#define LPrintln(rec, ...) DORRIK_LOG_LINE_(::dorrik::log::Level::Info, rec, __VA_ARGS__)
