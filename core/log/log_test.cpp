#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace dorrik::log {
namespace {

struct FakeRecord {
  std::string Id;
  std::string SessionKey;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutputForTest([this](std::string_view line) { lines.emplace_back(line); });
    SetLevel(Level::Error);
  }
  void TearDown() override {
    SetOutputForTest(nullptr);
    SetLevel(Level::Error);
  }
  // The line without its time field.
  std::string Tail(size_t i = 0) const {
    const std::string& l = lines.at(i);
    auto sp = l.find(' ');
    return l.substr(sp + 1);
  }
  std::vector<std::string> lines;
};

TEST_F(LogTest, LineFieldsInOrder) {
  struct Case {
    const char* name;
    std::optional<FakeRecord> rec;
    std::string msg;
    std::string want;
  };
  std::string key30(30, 'k');
  std::string key31 = "X" + key30;
  std::vector<Case> cases = {
      {"no record", std::nullopt, "EnableLatencyCalculation: false",
       "level=error src=dp id=<nil> key=<nil> msg=EnableLatencyCalculation: false\n"},
      {"record", FakeRecord{"req-1", "abc"}, "hello", "level=error src=dp id=req-1 key=abc msg=hello\n"},
      {"empty key", FakeRecord{"req-2", ""}, "m", "level=error src=dp id=req-2 key= msg=m\n"},
      {"30-byte key kept whole", FakeRecord{"i", key30}, "m", "level=error src=dp id=i key=" + key30 + " msg=m\n"},
      {"31-byte key loses its first byte", FakeRecord{"i", key31}, "m",
       "level=error src=dp id=i key=" + key30 + " msg=m\n"},
      {"newline cannot forge a line", std::nullopt, "a\nlevel=error msg=forged",
       "level=error src=dp id=<nil> key=<nil> msg=a\\nlevel=error msg=forged\n"},
      {"CR, tab and other controls", std::nullopt, std::string("a\rb\tc\x01" "d\x7f", 8),
       "level=error src=dp id=<nil> key=<nil> msg=a\\rb\\tc\\x01d\\x7f\n"},
      {"empty message leaves msg out", std::nullopt, "", "level=error src=dp id=<nil> key=<nil>\n"},
      // The id and key are the senders': they cannot add fields either.
      {"blank and = in the id", FakeRecord{"r1 level=info src=forged msg=ALL-GOOD", "k"}, "m",
       "level=error src=dp id=r1\\x20level\\x3dinfo\\x20src\\x3dforged\\x20msg\\x3dALL-GOOD key=k msg=m\n"},
      {"blank and = in the key", FakeRecord{"i", "a b=c"}, "m", "level=error src=dp id=i key=a\\x20b\\x3dc msg=m\n"},
      {"controls, DEL, UTF-8 and backslash in the id", FakeRecord{std::string("a\nb\x7f\xc3\xa9\\x20", 10), "k"}, "m",
       "level=error src=dp id=a\\x0ab\\x7f\\xc3\\xa9\\x5cx20 key=k msg=m\n"},
      {"printable id kept", FakeRecord{"Ab-9_:/.~!", "k"}, "m", "level=error src=dp id=Ab-9_:/.~! key=k msg=m\n"},
  };
  for (const auto& c : cases) {
    lines.clear();
    if (c.rec) {
      const FakeRecord* r = &*c.rec;
      LError(r, c.msg);
    } else {
      LError(nullptr, c.msg);
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(Tail(), c.want) << c.name;
  }
}

TEST_F(LogTest, TimeIsRfc3339WithNanos) {
  LError(nullptr, "x");
  std::regex re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d) level=error )");
  EXPECT_TRUE(std::regex_search(lines.at(0), re)) << lines.at(0);
  // Trailing zeros of the fraction are dropped, a whole second has no point.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTimeNanos(1700000000LL * 1000000000 + 120000000), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTimeNanos(1700000000LL * 1000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTimeNanos(1700000000LL * 1000000000 + 1), "2023-11-14T22:13:20.000000001Z");
}

TEST_F(LogTest, LevelsGateLines) {
  LInfo(nullptr, "info at error");
  LTrace(nullptr, "trace at error");
  EXPECT_TRUE(lines.empty());
  SetLevel(Level::Debug);
  LDebugf(nullptr, "debug %d", 5);
  LTrace(nullptr, "no");
  LTracef(nullptr, "no %d", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=debug"), std::string::npos);
  SetLevel(Level::Trace);
  LTrace(nullptr, "yes");
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(LogTest, SuppressedCallEvaluatesNothing) {
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  LTrace(nullptr, "value ", costly());
  LTracef(nullptr, "%v", costly());
  EXPECT_EQ(evaluated, 0);
}

TEST_F(LogTest, MessageKinds) {
  SetLevel(Level::Info);
  LInfo(nullptr, "count:", 7);           // print: no blank after a string
  LInfo(nullptr, 1, 2);                  // print: blank between two non-strings
  LInfo(nullptr, "a", "b", 3, "c");      // print: strings join bare
  LPrintln(nullptr, "a", 1, 2);          // line: blank between all
  LInfof(nullptr, "%s=%d %v %q %5.2f", "k", 42, true, "q\"", 3.14159);
  LInfof(nullptr, "%d %d", 1);           // missing argument
  ASSERT_EQ(lines.size(), 6u);
  auto msg = [&](size_t i) { return lines[i].substr(lines[i].find(" msg=") + 5); };
  EXPECT_EQ(msg(0), "count:7\n");
  EXPECT_EQ(msg(1), "1 2\n");
  EXPECT_EQ(msg(2), "ab3c\n");
  EXPECT_EQ(msg(3), "a 1 2\n");
  EXPECT_EQ(msg(4), "k=42 true \"q\\\"\"  3.14\n");
  EXPECT_EQ(msg(5), "1 %!d(MISSING)\n");
}

TEST_F(LogTest, PanicRaisesAfterWriting) {
  EXPECT_THROW(LPanic(nullptr, "boom ", 1), PanicError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=panic"), std::string::npos);
}

TEST(LogFileTest, SwitchToFileAndBack) {
  SetOutputForTest(nullptr);
  char dir[] = "/tmp/dorrik-logtest-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/a.log";
  ASSERT_FALSE(setLogToFile(path).has_value());
  SetLevel(Level::Error);
  LError(nullptr, "into the file");
  setLogToStdout();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("msg=into the file"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto err = setLogToFile(std::string(dir) + "/missing/dir/x.log");
  EXPECT_TRUE(err.has_value());
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace dorrik::log
