/*
 * Exercises the guard, its switch and the debug samples against their real process-wide state. The
 * fixture resets that state around each test and captures log lines, so a test can compare the
 * counter, the log and the stored text for the same failure. The death test and the samples test
 * stand outside the fixture; the latter clears its map itself. LastStop is not exercised here.
 */
#include "core/guard/exception_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/guard/debug_samples.h"
#include "core/log/log.h"

namespace dorrik::guard {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Captures log lines in memory and starts each test with no recorded exceptions and the switch on.
// The mutex is there because guards on several threads may log at once.
class ExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetExceptionsForTest();
    log::SetOutputForTest([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The log callback holds `this`, so it must be removed before the fixture is destroyed.
    log::SetOutputForTest(nullptr);
    ResetExceptionsForTest();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

[[noreturn]] void FailDeepInside() { throw std::runtime_error("index out of range [3] with length 2"); }

// Follows one failure through everything Recover does: one count, two log lines and one stored
// text. A second, successful run must then leave the counter and the log as they were.
TEST_F(ExceptionHandlerTest, StopsCountsLogsAndRecordsAFailure) {
  std::atomic<uint64_t> authz{0};
  bool after_throw = false;
  bool ok = ExceptionHandler("ENVOY", authz, [&] {
    FailDeepInside();
    after_throw = true;
  });
  EXPECT_FALSE(ok);
  // Still false because the throw unwinds the lambda before its last statement.
  EXPECT_FALSE(after_throw);
  EXPECT_EQ(authz.load(), 1u);

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=error"));
  EXPECT_THAT(lines[0], HasSubstr("msg=Exception:index out of range [3] with length 2"));
  EXPECT_THAT(lines[1], HasSubstr("msg=Exception during ENVOY Stack:"));

  auto ex = GetExceptions();
  ASSERT_EQ(ex.count("ENVOY"), 1u);
  const std::string& text = ex["ENVOY"];
  EXPECT_THAT(text, StartsWith("msg:\nindex out of range [3] with length 2\n Time:\n"));
  // The time: date, time of day, numeric offset and zone abbreviation.
  EXPECT_THAT(text, MatchesRegex("(.|\n)*\n Time:\n[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                 "(\\.[0-9]+)? [-+][0-9]{4} [A-Za-z0-9+-]+\nStack:\n(.|\n)+"));
  // The stack: one frame a line, several of them (the guard's callers).
  std::string stack = text.substr(text.find("Stack:\n") + 7);
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3);
  // The log line and the stored text are built from one captured stack, so the first frame must
  // appear in both.
  EXPECT_THAT(lines[1], HasSubstr(stack.substr(0, stack.find('\n'))));

  // The task goes on: the next piece of work runs normally.
  bool ran = false;
  EXPECT_TRUE(ExceptionHandler("ENVOY", authz, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(authz.load(), 1u);
  EXPECT_EQ(Lines().size(), 2u);
}

// Two failures under one label raise the counter to 2 but leave one entry, holding the second
// message. The other label shows that an LPanic is caught like any exception and that labels do
// not overwrite each other.
TEST_F(ExceptionHandlerTest, KeepsOnlyTheLastFailurePerLabel) {
  std::atomic<uint64_t> acl{0}, merged{0};
  ExceptionHandler("SYSLOG_HANDLER", acl, [] { throw std::runtime_error("first"); });
  ExceptionHandler("SYSLOG_HANDLER", acl, [] { throw std::runtime_error("second"); });
  ExceptionHandler("KONG MERGEDLOG", merged, [] { LPanic(nullptr, "bad entry ", 7); });
  EXPECT_EQ(acl.load(), 2u);
  EXPECT_EQ(merged.load(), 1u);
  auto ex = GetExceptions();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_THAT(ex["SYSLOG_HANDLER"], StartsWith("msg:\nsecond\n"));
  EXPECT_THAT(ex["KONG MERGEDLOG"], StartsWith("msg:\nbad entry 7\n"));
}

// Each row throws a different type to reach a different branch of CurrentExceptionMessage. Only
// the start of the stored text is compared, because the demangled name of a local struct also
// carries its enclosing scope.
TEST_F(ExceptionHandlerTest, MessageOfEveryKindOfThrownValue) {
  struct NotAnError {};
  struct Case {
    const char* name;
    void (*thrower)();
    std::string message;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::out_of_range("vector::at"); }, "vector::at"},
      {"string", [] { throw std::string("plain text"); }, "plain text"},
      {"c string", [] { throw "c text"; }, "c text"},
      {"integer", [] { throw 42; }, "exception of type int"},
      {"other type", [] { throw NotAnError{}; }, "exception of type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint64_t> n{0};
    EXPECT_FALSE(ExceptionHandler("X", n, c.thrower));
    EXPECT_EQ(n.load(), 1u);
    EXPECT_THAT(GetExceptions()["X"], StartsWith("msg:\n" + c.message));
  }
}

TEST_F(ExceptionHandlerTest, ToggleFlipsAndAnswersTheNewValue) {
  EXPECT_TRUE(ExceptionHandlingEnabled());
  EXPECT_FALSE(ToggleExceptionHandling());
  EXPECT_FALSE(ExceptionHandlingEnabled());
  EXPECT_TRUE(ToggleExceptionHandling());
  EXPECT_TRUE(ExceptionHandlingEnabled());
}

// Covers both points where the guard reads the switch. In the first call it is off before the work
// starts, so no try block is entered. In the second it goes off inside the work, and the catch
// block reads it again and rethrows. Neither path reaches Recover, so the counter stays 0 and
// nothing is recorded.
TEST_F(ExceptionHandlerTest, SwitchedOffTheFailureGoesOn) {
  std::atomic<uint64_t> n{0};
  SetExceptionHandling(false);
  EXPECT_THROW(ExceptionHandler("ACL", n, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  // Switched off while the work runs: the failure is not stopped either.
  SetExceptionHandling(true);
  EXPECT_THROW(ExceptionHandler("ACL", n,
                                [] {
                                  SetExceptionHandling(false);
                                  throw std::runtime_error("boom");
                                }),
               std::runtime_error);
  EXPECT_EQ(n.load(), 0u);
  EXPECT_TRUE(GetExceptions().empty());
}

TEST(ExceptionHandlerDeathTest, SwitchedOffAFailingTaskEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child instead of only forking. The
  // switch is turned off in that child, so the other tests do not see it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetExceptionHandling(false);
        std::atomic<uint64_t> n{0};
        std::thread t([&] { ExceptionHandler("CEF_UDP_LISTENER", n, [] { throw std::runtime_error("boom"); }); });
        t.join();
      },
      "");
}

// Each of the 4 threads throws on the 25 odd values of `i`, so the counter must reach 100. Two
// threads share each label, which makes them compete for the same map entry, and the calls to
// GetExceptions add readers at the same time.
TEST_F(ExceptionHandlerTest, ConcurrentGuardsCountEveryFailure) {
  std::atomic<uint64_t> n{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        ExceptionHandler(t % 2 ? "A" : "B", n, [&] {
          if (i % 2) throw std::runtime_error("odd");
        });
        if (i % 10 == 0) GetExceptions();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(n.load(), 100u);
  EXPECT_EQ(GetExceptions().size(), 2u);
}

TEST(DebugSamplesTest, FirstPayloadPerKeyIsKeptInBase64) {
  ClearDebugSamples();
  AddDebugSample("req_te_failure", "hello");
  AddDebugSample("req_te_failure", "second one");
  // The explicit length keeps the leading zero byte, which would otherwise end the string. Bytes
  // 00 ff 10 split into the 6-bit values 0, 15, 60 and 16, which are A, P, 8 and Q.
  AddDebugSample("resp_te_failure", std::string_view("\x00\xff\x10", 3));
  AddDebugSample("log_body_error_eof", "");
  auto s = GetDebugSamples();
  // The empty payload counts as a stored sample, while the repeated key adds nothing.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s["req_te_failure"], "aGVsbG8=");
  EXPECT_EQ(s["resp_te_failure"], "AP8Q");
  EXPECT_EQ(s["log_body_error_eof"], "");

  ClearDebugSamples();
  EXPECT_TRUE(GetDebugSamples().empty());
  // After a clear the key is free again, so a new first payload is accepted.
  AddDebugSample("req_te_failure", "again");
  EXPECT_EQ(GetDebugSamples()["req_te_failure"], "YWdhaW4=");
  ClearDebugSamples();
}

}  // namespace
}  // namespace dorrik::guard
