/*
 * Turns chained field calls into log lines in two stages: an Event appends each field to one
 * string, and Msg passes the level, message and that string to the logger's printer. Context
 * fields are encoded once, when a logger is derived, and its events start from a copy of those
 * bytes. Stored fields keep their leading blank, so field strings join by plain appending. Copied
 * loggers share one printer, and with it the default printer's lock.
 */
#include "brackwin/debuglog/debuglog.h"

#include <charconv>
#include <ctime>
#include <iostream>
#include <mutex>

#include "brackwin/internal/strings/quote.h"

namespace brackwin::debuglog {

std::string_view Level::String() const {
  switch (value_) {
    case 0: return "NOLOG";
    case 1: return "ERROR";
    case 2: return "WARN";
    case 3: return "INFO";
    case 4: case 5: case 6: case 7: case 8: return "DEBUG";
    case 9: return "TRACE";
    default: return "UNKNOWN";
  }
}

// Writes the key unquoted and without checking printer_, so callers must test that first.
void Event::Key(std::string_view key) {
  fields_.push_back(' ');
  fields_.append(key);
  fields_.push_back('=');
}

Event& Event::Bool(std::string_view key, bool b) {
  if (!printer_) return *this;
  Key(key);
  fields_.append(b ? "true" : "false");
  return *this;
}

Event& Event::Err(std::string_view error) {
  if (!printer_ || error.empty()) return *this;
  fields_.append(" error=\"");
  fields_.append(error);
  fields_.push_back('"');
  return *this;
}

Event& Event::Int(std::string_view key, int64_t n) {
  if (!printer_) return *this;
  Key(key);
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion cannot run
  // out of room. No terminator is written, hence the append by length.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  fields_.append(buf, r.ptr);
  return *this;
}

// Values above the int64_t maximum come out negative: 18446744073709551615 prints as -1.
Event& Event::Uint(std::string_view key, uint64_t n) { return Int(key, static_cast<int64_t>(n)); }

Event& Event::Str(std::string_view key, std::string_view value) {
  if (!printer_) return *this;
  Key(key);
  strings::AppendQuoted(fields_, value);
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!printer_ || message.empty()) return;
  std::string_view fields = fields_;
  // " rule=1 phase=2" is passed on as "rule=1 phase=2". The test is needed because remove_prefix
  // on an empty view is undefined.
  if (!fields.empty()) fields.remove_prefix(1);
  (*printer_)(level_, message, fields);
}

// The closure owns both strings, since it may be called after the arguments are gone.
ContextField Str(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Event& e) -> Event& { return e.Str(key, value); };
}

namespace {

class LinePrinter {
 public:
  explicit LinePrinter(std::shared_ptr<std::ostream> out) : out_(std::move(out)) {}

  void Print(Level level, std::string_view message, std::string_view fields) {
    std::string line;
    // 32 covers the fixed part: 20 for the stamp, up to 7 for the level name, and 5 for brackets,
    // blanks and newline.
    line.reserve(32 + message.size() + fields.size());
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Runs before the lock is taken, so it needs localtime_r, which fills this call's own struct
    // rather than a shared one.
    localtime_r(&now, &local);
    size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line.append(stamp, n);
    line.push_back('[');
    line.append(level.String());
    line.append("] ");
    line.append(message);
    line.push_back(' ');
    line.append(fields);
    line.push_back('\n');
    // Formatting is already finished, so threads wait on each other only for the write and flush.
    std::lock_guard<std::mutex> lock(mu_);
    if (!out_) return;
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    // A failed write is not the engine's concern; keep the stream usable.
    out_->clear();
  }

 private:
  // Guards the stream only among users of this printer; two printers made for one stream hold
  // separate locks.
  std::mutex mu_;
  std::shared_ptr<std::ostream> out_;
};

}  // namespace

PrinterFactory DefaultPrinterFactory() {
  return [](std::shared_ptr<std::ostream> out) -> Printer {
    // std::function requires a copyable target and the mutex makes LinePrinter uncopyable, so the
    // lambda holds it by shared pointer.
    auto printer = std::make_shared<LinePrinter>(std::move(out));
    return [printer](Level level, std::string_view message, std::string_view fields) {
      printer->Print(level, message, fields);
    };
  };
}

std::shared_ptr<std::ostream> StandardError() {
  // std::cerr lives for the whole program; the pointer owns nothing.
  return std::shared_ptr<std::ostream>(&std::cerr, [](std::ostream*) {});
}

Logger Logger::DefaultWithPrinterFactory(PrinterFactory factory) {
  // The factory must be called here, before the next line moves it away.
  auto printer = std::make_shared<const Printer>(factory(StandardError()));
  return Logger(std::move(printer), std::make_shared<const PrinterFactory>(std::move(factory)), LevelInfo);
}

Logger Logger::Default() { return DefaultWithPrinterFactory(DefaultPrinterFactory()); }

Logger Logger::Noop() {
  // The null printer disables every event, while the factory is kept so that WithOutput can still
  // build a printer.
  return Logger(nullptr, std::make_shared<const PrinterFactory>(DefaultPrinterFactory()), LevelNoLog);
}

Logger Logger::With(std::initializer_list<ContextField> fields) const {
  // Encode the fields on a private enabled event, then keep its bytes.
  Event scratch(LevelTrace, std::make_shared<const Printer>(), {});
  // The scratch event's printer is an empty function behind a non-null pointer: that enables
  // encoding, but calling Msg on it would throw.
  for (const auto& field : fields) field(scratch);
  Logger copy = *this;
  copy.default_fields_.append(scratch.fields_);
  return copy;
}

void Logger::AssignWith(const Logger& base, std::initializer_list<ContextField> fields) {
  Event scratch(LevelTrace, std::make_shared<const Printer>(), {});
  for (const auto& field : fields) field(scratch);
  // Copy assignment leaves a count alone when both hold the same object.
  printer_ = base.printer_;
  factory_ = base.factory_;
  level_ = base.level_;
  // When base is this logger its fields are already in place: " a=1" extended by " tx=7" becomes "
  // a=1 tx=7".
  if (&base != this) default_fields_.assign(base.default_fields_);
  default_fields_.append(scratch.fields_);
}

void Logger::AssignWithStr(const Logger& base, std::string_view key, std::string_view value) {
  // Encoded on an enabled event of this thread's, whose printer is never
  // called and is held without a count.
  static const Printer kEncodeOnly;
  // The aliasing constructor with an empty owner gives a non-null pointer without a reference
  // count, so the event counts as enabled at no shared cost. Being thread_local, it also keeps its
  // buffer between calls.
  thread_local Event scratch(LevelTrace, std::shared_ptr<const Printer>(std::shared_ptr<const Printer>(), &kEncodeOnly),
                             {});
  // Without this the previous call's field would be added again.
  scratch.fields_.clear();
  scratch.Str(key, value);
  printer_ = base.printer_;
  factory_ = base.factory_;
  level_ = base.level_;
  if (&base != this) default_fields_.assign(base.default_fields_);
  default_fields_.append(scratch.fields_);
}

Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

Logger Logger::WithOutput(std::shared_ptr<std::ostream> output) const {
  Logger copy = *this;
  // Without a usable factory the copy keeps its old printer, and so its old output.
  if (factory_ && *factory_) copy.printer_ = std::make_shared<const Printer>((*factory_)(std::move(output)));
  return copy;
}

}  // namespace brackwin::debuglog
