/*
 * Pins down what a Logger and its events print, at which levels, and how a logger made from
 * another relates to it. Two kinds of sink are used: a Recorder, which keeps level, message and
 * encoded fields apart for exact comparison, and a string stream behind the built-in printer,
 * where the finished text counts. Loggers made from one Recorder's logger write to the same list,
 * so its size and order show which calls got through. The last test writes from several threads
 * and reads the stream after joining them.
 */
#include "brackwin/debuglog/debuglog.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <thread>
#include <vector>

namespace brackwin::debuglog {
namespace {

struct Line {
  Level level;
  std::string message, fields;
};

// A factory whose printers record what they are asked to print.
struct Recorder {
  std::shared_ptr<std::vector<Line>> lines = std::make_shared<std::vector<Line>>();
  PrinterFactory Factory() const {
    // Copied to a local so that the closures own a share of the list; naming the member in the
    // capture's place would tie them to `this` and to the Recorder's lifetime.
    auto lines_ = lines;
    return [lines_](std::shared_ptr<std::ostream>) -> Printer {
      return [lines_](Level l, std::string_view m, std::string_view f) {
        lines_->push_back({l, std::string(m), std::string(f)});
      };
    };
  }
};

TEST(Level, NamesAndValidity) {
  struct Case {
    // Kept as int so that a failure prints a number; an int8_t would be streamed as a character.
    int level;
    const char* name;
    bool valid;
  } cases[] = {{0, "NOLOG", true},  {1, "ERROR", true},    {2, "WARN", true},     {3, "INFO", true},
               {4, "DEBUG", true},  {5, "DEBUG", true},    {8, "DEBUG", true},    {9, "TRACE", true},
               {10, "UNKNOWN", false}, {12, "UNKNOWN", false}, {-1, "UNKNOWN", false}};
  for (const auto& c : cases) {
    Level l(static_cast<int8_t>(c.level));
    EXPECT_EQ(l.String(), c.name) << c.level;
    EXPECT_EQ(l.Valid(), c.valid) << c.level;
  }
}

TEST(Logger, LevelFilters) {
  Recorder rec;
  Logger log = Logger::DefaultWithPrinterFactory(rec.Factory());  // level 3
  EXPECT_TRUE(log.Error().IsEnabled());
  EXPECT_TRUE(log.Warn().IsEnabled());
  EXPECT_TRUE(log.Info().IsEnabled());
  EXPECT_FALSE(log.Debug().IsEnabled());
  EXPECT_FALSE(log.Trace().IsEnabled());
  // The full call chain runs on a disabled event; the count of 1 below shows that only "kept"
  // reached the printer.
  log.Debug().Str("k", "v").Msg("dropped");
  log.Info().Msg("kept");
  ASSERT_EQ(rec.lines->size(), 1u);
  EXPECT_EQ((*rec.lines)[0].level, LevelInfo);

  // Level 0 shuts off errors too. The copy keeps the same printer, so a count still at 1 means
  // that nothing was written, not that it went elsewhere.
  Logger off = log.WithLevel(0);
  for (Event e : {off.Error(), off.Warn(), off.Info(), off.Debug(), off.Trace()}) EXPECT_FALSE(e.IsEnabled());
  off.Error().Msg("never");
  EXPECT_EQ(rec.lines->size(), 1u);

  Logger above = log.WithLevel(42);  // filters like 9
  EXPECT_TRUE(above.Trace().IsEnabled());
  // The original keeps its level.
  EXPECT_EQ(log.level(), LevelInfo);
}

TEST(Logger, EmptyMessagePrintsNothing) {
  Recorder rec;
  // At level 9 the Trace event is enabled, which leaves the empty message as the only reason for
  // printing nothing.
  Logger log = Logger::DefaultWithPrinterFactory(rec.Factory()).WithLevel(9);
  log.Trace().Str("k", "v").Int("n", 1).Msg("");
  EXPECT_TRUE(rec.lines->empty());
}

TEST(Event, FieldEncoding) {
  Recorder rec;
  Logger log = Logger::DefaultWithPrinterFactory(rec.Factory()).WithLevel(9);
  struct Text {
    std::string String() const { return "as text"; }
  };
  // Fields come out in call order, separated by single spaces. Str escapes the quote and turns the
  // newline into a backslash and an n, so a value cannot break the line; Err with an empty text
  // adds no field.
  log.Debug()
      .Str("k", "a\"b\nc")
      .Bool("ok", false)
      .Int("n", -5)
      .Uint("big", 1ull << 63)
      .Stringer("s", Text{})
      .Err("")
      .Err("bad \"thing\"")
      .Msg("m");
  ASSERT_EQ(rec.lines->size(), 1u);
  EXPECT_EQ((*rec.lines)[0].fields,
            "k=\"a\\\"b\\nc\" ok=false n=-5 big=-9223372036854775808 s=\"as text\" error=\"bad \"thing\"\"");
  log.Info().Msg("bare");
  EXPECT_EQ((*rec.lines)[1].fields, "");
}

TEST(Logger, WithKeepsFieldsApart) {
  Recorder rec;
  Logger parent = Logger::DefaultWithPrinterFactory(rec.Factory());
  Logger a = parent.With({Str("tx_id", "A")});
  Logger b = parent.With({Str("tx_id", "B"), Str("x", "1")});
  // Fields given to With come before those of the event, and neither sibling's tx_id may show up
  // in the other or in the parent.
  a.Info().Str("field", "f").Msg("one");
  b.Info().Msg("two");
  parent.Info().Msg("three");
  ASSERT_EQ(rec.lines->size(), 3u);
  EXPECT_EQ((*rec.lines)[0].fields, "tx_id=\"A\" field=\"f\"");
  EXPECT_EQ((*rec.lines)[1].fields, "tx_id=\"B\" x=\"1\"");
  EXPECT_EQ((*rec.lines)[2].fields, "");
}

// A logger remade in place replaces its fields, level and printer with the
// base's, whether it came from that base, from another logger or is the
// base itself.
TEST(Logger, AssignWithRemakesInPlace) {
  // Two recorders tell which printer a remade logger uses: `other` starts on `second` and must end
  // up writing to `first`.
  Recorder first, second;
  Logger base = Logger::DefaultWithPrinterFactory(first.Factory()).With({Str("site", "s")});
  Logger other = Logger::DefaultWithPrinterFactory(second.Factory()).WithLevel(9).With({Str("old", "o")});
  Logger kept = base;
  kept.AssignWith(base, {Str("tx_id", "A")});
  kept.AssignWith(base, {Str("tx_id", "B")});  // again: the last fields only
  kept.Info().Msg("one");
  kept.Debug().Msg("below the base's level");
  other.AssignWith(base, {Str("tx_id", "C")});
  other.Info().Msg("two");
  // Source and target are the same object here, so site="s" has to survive while the fields it is
  // read from are being replaced.
  base.AssignWith(base, {Str("x", "1")});
  base.Info().Msg("three");
  // Three lines are "one", "two" and "three"; a fourth would mean that the Debug call got past
  // level 3.
  ASSERT_EQ(first.lines->size(), 3u);
  EXPECT_EQ((*first.lines)[0].fields, "site=\"s\" tx_id=\"B\"");
  EXPECT_EQ((*first.lines)[1].fields, "site=\"s\" tx_id=\"C\"");
  EXPECT_EQ((*first.lines)[2].fields, "site=\"s\" x=\"1\"");
  EXPECT_TRUE(second.lines->empty());
}

// The one-field form writes what AssignWith with that field writes, for
// texts that need quoting and escaping too, and replaces the fields of a
// logger remade again.
TEST(Logger, AssignWithStrAgreesWithAssignWith) {
  // Covers an empty text, quotes, a newline, bytes outside ASCII, a control byte and 0xff, which
  // cannot occur in UTF-8.
  for (const std::string value : {"", "tx-1", "a \"quoted\" id", "line\nbreak", "caf\xc3\xa9 \x01\xff"}) {
    Recorder rec;
    Logger base = Logger::DefaultWithPrinterFactory(rec.Factory()).With({Str("site", "s")});
    Logger plain = base, direct = base;
    plain.AssignWith(base, {Str("tx_id", value)});
    // The first assignment must leave no trace: if the second one appended, tx_id="first" would
    // remain and differ from `plain`.
    direct.AssignWithStr(base, "tx_id", "first");
    direct.AssignWithStr(base, "tx_id", value);
    plain.Info().Msg("one");
    direct.Info().Msg("one");
    ASSERT_EQ(rec.lines->size(), 2u);
    EXPECT_EQ((*rec.lines)[1].fields, (*rec.lines)[0].fields) << value;
    EXPECT_EQ(direct.level(), base.level());
  }
}

TEST(Logger, DefaultPrinterLineForm) {
  auto out = std::make_shared<std::ostringstream>();
  Logger log = Logger::Default().WithOutput(out).WithLevel(9);
  log.Info().Msg("hello");
  log.Debug().Str("tx_id", "t1").Str("field", "0").Str("value", "x").Msg("Capturing field");
  std::string text = out->str();
  // The clock varies, so only the shape of the timestamp is matched. The space after the message
  // is written even without fields, hence "hello " before the newline. FullMatch also rules out
  // further lines.
  const std::string form(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[INFO\\] hello \n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[DEBUG\\] Capturing field "
      "tx_id=\"t1\" field=\"0\" value=\"x\"\n");
  EXPECT_TRUE(re2::RE2::FullMatch(text, form)) << text;
}

TEST(Logger, NoopWritesOnceGivenAnOutputAndALevel) {
  Logger noop = Logger::Noop();
  EXPECT_EQ(noop.level(), LevelNoLog);
  EXPECT_FALSE(noop.WithLevel(9).Trace().IsEnabled());  // still no printer
  auto out = std::make_shared<std::ostringstream>();
  // Giving an output supplies the missing printer but leaves the level at 0, so both steps are
  // needed before anything is written.
  Logger real = noop.WithOutput(out);
  real.Error().Msg("still at level 0");
  EXPECT_EQ(out->str(), "");
  real.WithLevel(1).Error().Msg("now");
  EXPECT_NE(out->str().find("[ERROR] now \n"), std::string::npos);
}

TEST(Logger, LinesFromManyThreadsDoNotInterleave) {
  auto out = std::make_shared<std::ostringstream>();
  Logger log = Logger::Default().WithOutput(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info().Int("t", t).Int("i", i).Msg("line");
    });
  // Joining comes before the stream is read and before `log`, which the threads hold by reference,
  // goes away.
  for (auto& th : threads) th.join();
  std::istringstream in(out->str());
  std::string line;
  int count = 0;
  // The leading .* would also accept two records run together on one line, so the count of 4 * 200
  // = 800 is needed besides the match.
  const re2::RE2 form(".* \\[INFO\\] line t=\\d i=\\d+");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(re2::RE2::FullMatch(line, form)) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace brackwin::debuglog
