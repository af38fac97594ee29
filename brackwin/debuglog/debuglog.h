// The rule engine's own leveled debug log, kept apart from the daemon's
// diagnostic log.
//
//   logger.Debug().Str("rule", id).Int("phase", 2).Msg("Evaluating rule");
//
// A severity call below the logger's level hands back a disabled Event:
// every call on it returns at once, so a disabled statement allocates and
// formats nothing (arguments are still evaluated; guard costly ones with
// IsEnabled()). Loggers are values: With, WithLevel and WithOutput return
// new loggers and never change the one they are called on, so a logger may
// be shared by any number of threads. Each printer made by the default
// factory serialises its lines under its own lock, one write per line.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace brackwin::debuglog {

// 0 prints nothing; 1 error, 2 warn, 3 info, 4 to 8 debug, 9 trace. Levels
// above 9 filter like 9.
class Level {
 public:
  constexpr Level() = default;
  constexpr Level(int8_t v) : value_(v) {}  // NOLINT: levels are plain numbers
  constexpr int8_t value() const { return value_; }
  // "NOLOG", "ERROR", "WARN", "INFO", "DEBUG" (4-8), "TRACE", else "UNKNOWN".
  std::string_view String() const;
  // 0 to 9.
  constexpr bool Valid() const { return static_cast<uint8_t>(value_) < 10; }
  friend constexpr bool operator==(Level a, Level b) = default;
  friend constexpr auto operator<=>(Level a, Level b) = default;

 private:
  int8_t value_ = 0;
};

inline constexpr Level LevelNoLog{0};
inline constexpr Level LevelError{1};
inline constexpr Level LevelWarn{2};
inline constexpr Level LevelInfo{3};
inline constexpr Level LevelDebug{4};
inline constexpr Level LevelTrace{9};

// Prints one line from the event's level, its message and its encoded
// fields (without their leading blank; empty when there are none).
using Printer = std::function<void(Level, std::string_view message, std::string_view fields)>;
// Makes a printer writing to the given stream.
using PrinterFactory = std::function<Printer(std::shared_ptr<std::ostream>)>;

// One message under construction. Fields are encoded as they are added;
// the line is formatted once, in Msg.
class Event {
 public:
  // A disabled event.
  Event() = default;

  Event& Bool(std::string_view key, bool b);
  // Adds error="<text>" (the text written as it is); an empty text means
  // there is no error and adds nothing.
  Event& Err(std::string_view error);
  Event& Int(std::string_view key, int64_t n);
  // Written as a signed 64-bit number, as the field encoding has always
  // done.
  Event& Uint(std::string_view key, uint64_t n);
  // key="value" with the value quoted and escaped onto one line.
  Event& Str(std::string_view key, std::string_view value);
  // As Str with value.String(), which is only called when enabled.
  template <class T>
  Event& Stringer(std::string_view key, const T& value) {
    if (printer_) Str(key, value.String());
    return *this;
  }
  // Whether Msg will print anything.
  bool IsEnabled() const { return printer_ != nullptr; }
  // Prints the event; an empty message prints nothing.
  void Msg(std::string_view message);

 private:
  friend class Logger;
  Event(Level level, std::shared_ptr<const Printer> printer, std::string fields)
      : level_(level), printer_(std::move(printer)), fields_(std::move(fields)) {}
  void Key(std::string_view key);

  Level level_;
  std::shared_ptr<const Printer> printer_;
  std::string fields_;  // each field begins with a blank
};

// Extends an event by one field; handed to Logger::With.
using ContextField = std::function<Event&(Event&)>;
// The context field that adds key="value".
ContextField Str(std::string key, std::string value);

class Logger {
 public:
  // Standard error at level 3 (INFO) with no context fields.
  static Logger Default();
  static Logger DefaultWithPrinterFactory(PrinterFactory factory);
  // Prints nothing at level 0; WithOutput on it gives a logger that really
  // writes (once WithLevel raises its level).
  static Logger Noop();

  Event Debug() const { return Make(LevelDebug); }
  Event Error() const { return Make(LevelError); }
  Event Info() const { return Make(LevelInfo); }
  Event Trace() const { return Make(LevelTrace); }
  Event Warn() const { return Make(LevelWarn); }
  // Whether events at `level` print: what Debug().IsEnabled() tells,
  // without making an event.
  bool Enabled(Level level) const { return level_ >= level && printer_ != nullptr; }

  // A logger whose every event carries these fields first.
  Logger With(std::initializer_list<ContextField> fields) const;
  // Makes this logger base.With(fields) in place, reusing its own storage.
  // A logger that already writes through base's printer takes no new hold
  // on it, so loggers remade per transaction from one shared logger write
  // no count that the other threads' copies write too.
  void AssignWith(const Logger& base, std::initializer_list<ContextField> fields);
  // AssignWith with the one field key="value", without making the field:
  // what every transaction's logger is remade as.
  void AssignWithStr(const Logger& base, std::string_view key, std::string_view value);
  // A logger at `level`; the value is not checked.
  Logger WithLevel(Level level) const;
  // A logger writing to `output` through this logger's factory.
  Logger WithOutput(std::shared_ptr<std::ostream> output) const;

  Level level() const { return level_; }

 private:
  Logger(std::shared_ptr<const Printer> printer, std::shared_ptr<const PrinterFactory> factory, Level level)
      : printer_(std::move(printer)), factory_(std::move(factory)), level_(level) {}

  Event Make(Level level) const {
    if (level_ < level || !printer_) return Event();
    return Event(level, printer_, default_fields_);
  }

  std::shared_ptr<const Printer> printer_;  // null: prints nothing
  std::shared_ptr<const PrinterFactory> factory_;
  Level level_;
  std::string default_fields_;  // each field begins with a blank
};

// The default factory: lines "YYYY/MM/DD HH:MM:SS [LEVEL] message fields"
// in local time, one write per line under the printer's own lock.
PrinterFactory DefaultPrinterFactory();

// Standard error as a stream for WithOutput.
std::shared_ptr<std::ostream> StandardError();

}  // namespace brackwin::debuglog
