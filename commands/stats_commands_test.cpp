/*
 * Exercises the log level, log file and memory commands by posting requests to the command service
 * in the same process and checking status, body and side effects. Path resolution and the snapshot
 * subtraction are also tested by direct calls. The log level, log destination and log directory
 * belong to the whole process, so the tests that change them put them back at their end.
 */
#include "commands/stats_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdlib.h>
#include <vector>

#include "commands/alloc_counters.h"
#include "commands/memory_stats.h"
#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/log/log.h"

namespace dorrik::commands {
namespace {

namespace fs = std::filesystem;

// Registers the commands on every call, so each test can run alone; registering therefore has to
// bear repetition.
http::Response Post(std::string path, std::string body = {}) {
  RegisterBuiltinCommands();
  return CallCommandForTest("POST", std::move(path), std::move(body));
}

// Owns a fresh directory under /tmp and deletes it with its contents at the end of the scope, also
// when an assertion leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/dorrik-cmd-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // remove_all deletes a symbolic link itself and doesn't follow it, so a link to another TempDir
  // leaves that directory's contents alone.
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LogConfigCommand, SetsTheLevel) {
  auto before = log::CurrentLevel();
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // Text that isn't JSON, the empty body included, fails at parsing. JSON of the wrong shape gets
  // one step further, and an unknown level word gets as far as the logger.
  const Case cases[] = {
      {R"({"data":{"level":"debug"}})", 200, R"({"message":"Success!"})"},
      {R"({"data":{"level":"bogus"}})", 500, R"({"message":"Unmarshal error!"})"},
      {"not json", 400, R"({"message":"Req body error!"})"},
      {"", 400, R"({"message":"Req body error!"})"},
      {R"({"data":"debug"})", 400, R"({"message":"Invalid request"})"},
      {R"({"data":{"level":5}})", 400, R"({"message":"Invalid request"})"},
      {"{}", 400, R"({"message":"Invalid request"})"},
  };
  for (const auto& c : cases) {
    // Starting each case at Error makes a wrong change visible: a refused request must leave Error
    // in place, and the accepted one must move it to Debug.
    log::SetLevel(log::Level::Error);
    auto r = Post("/dp-logconfig", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(log::CurrentLevel(), c.status == 200 ? log::Level::Debug : log::Level::Error) << c.body;
  }
  log::SetLevel(before);
}

TEST(FileLogging, PathMustStayInTheLogDirectory) {
  TempDir dir;
  TempDir outside;
  fs::create_directory(dir.path() + "/sub");
  // The link lies inside the allowed directory but leads out of it, so only resolving links can
  // tell that /escape/x.log is outside.
  fs::create_symlink(outside.path(), dir.path() + "/escape");
  SetLogDirectoryForTest(dir.path() + "/");
  struct Case {
    std::string path;
    bool allowed;
  };
  // In the case with "/../../.." the text folds to a file inside the directory: the first ".."
  // drops the name holding the NUL, the second drops /tmp and the third has nothing left to drop.
  // Only the control byte test refuses it.
  const std::vector<Case> cases = {
      {dir.path() + "/dorrik.trace", true},
      {dir.path() + "/sub/new.log", true},
      {dir.path() + "/./x.log", true},
      {dir.path() + "/sub/../x.log", true},
      {dir.path() + "/../x.log", false},
      {dir.path() + "/sub/../../x.log", false},
      {dir.path() + "/escape/x.log", false},  // a link that leaves the directory
      {dir.path(), false},
      {dir.path() + "/", false},
      {"relative.log", false},
      {"/etc/passwd", false},
      {outside.path() + "/x.log", false},
      // Control bytes: a NUL ends the path the system opens, so the part
      // after it must not take part in the check.
      {outside.path() + "/x.log" + std::string(1, '\0') + "/.." + dir.path().substr(outside.path().size()) + "/a",
       false},
      {outside.path() + std::string(1, '\0') + "/../../.." + dir.path() + "/a", false},
      {dir.path() + "/a" + std::string(1, '\0'), false},
      {dir.path() + "/a\nb.log", false},
      {dir.path() + "/a\tb.log", false},
      {dir.path() + "/a\x7f.log", false},
      {dir.path() + "/a\x1b[31m.log", false},
      {dir.path() + "/caf\xc3\xa9.log", true},  // UTF-8 is not a control byte
  };
  for (const auto& c : cases) {
    std::string resolved = ResolveLogFilePath(c.path);
    EXPECT_EQ(!resolved.empty(), c.allowed) << c.path;
    if (!resolved.empty()) {
      EXPECT_EQ(resolved.find('\0'), std::string::npos);
      // rfind from position 0 can match only at the start, which makes this a prefix test. The
      // directory is resolved first, since /tmp may itself be a link.
      EXPECT_EQ(resolved.rfind(fs::weakly_canonical(dir.path()).string(), 0), 0u) << resolved;
    }
  }
  SetLogDirectoryForTest("/var/log/tervolan/");
}

TEST(FileLogging, EnableThenDisable) {
  TempDir dir;
  SetLogDirectoryForTest(dir.path() + "/");
  const std::string file = dir.path() + "/x.log";

  auto r = Post("/dp-filelogging-enable", R"({"api":")" + dir.path() + R"(/../x.log"})");
  EXPECT_EQ(r.status, 400);
  // A NUL escape in the JSON text: refused, and no file made at the part
  // before it.
  TempDir outside;
  r = Post("/dp-filelogging-enable",
           R"({"api":")" + outside.path() + R"(/o.log\u0000/../../..)" + dir.path() + R"(/a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(fs::exists(outside.path() + "/o.log"));
  // The path lies inside the directory and passes the check; the open fails because the parent
  // directory is missing, hence 500 and not 400.
  r = Post("/dp-filelogging-enable", R"({"api":")" + dir.path() + R"(/missing/x.log"})");
  EXPECT_EQ(r.status, 500);  // can't be opened: logging stays where it was
  // The error text is sent as a JSON string, so it starts with a quote, and more than two
  // characters means that it isn't empty.
  EXPECT_TRUE(r.body.size() > 2 && r.body.front() == '"') << r.body;

  r = Post("/dp-filelogging-enable", R"({"api":")" + file + R"("})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"Set file logging\"");
  LError(nullptr, "line for the file");
  r = Post("/dp-filelogging-disable");
  EXPECT_EQ(r.body, "\"Set console logging\"");
  // Read after logging has gone back to the console, so the file is no longer the log's
  // destination.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("line for the file"), std::string::npos) << text;
  SetLogDirectoryForTest("/var/log/tervolan/");
}

TEST(MemoryCommands, DiffWrapsAndSnapshotReplies) {
  AllocSizeType a, b;
  a.Alloc = 5;
  b.Alloc = 7;
  a.HeapIdle = 10;
  // 5 - 7 wraps to 2^64 - 2. HeapIdle was never set in b and counts as zero there, so 10 stays 10.
  auto d = Difference(a, b);
  EXPECT_EQ(d.Alloc, static_cast<uint64_t>(-2));
  EXPECT_EQ(d.HeapIdle, 10u);

  auto rec = boost::json::parse(Post("/dp-memstatsrecord").body).as_object();
  ASSERT_TRUE(rec.contains("CurrentMemoryStats"));
  // The number of members is fixed here, so a field added to or dropped from the JSON form needs a
  // change in this test.
  EXPECT_EQ(rec.at("CurrentMemoryStats").as_object().size(), 9u);
  auto diff = boost::json::parse(Post("/dp-memstatsdiff").body).as_object();
  ASSERT_TRUE(diff.contains("MemUtilizedSinceLastRun"));
  EXPECT_TRUE(boost::json::parse(Post("/dp-memstatsshow").body).as_object().contains("CurrentMemoryStats"));
  EXPECT_EQ(Post("/dp-gc-kick").body, "\"All well\"");
  EXPECT_EQ(Post("/dp-memstats").body, "\"All well\"");
}

TEST(MemoryCommands, CountsAllocationsAndFrees) {
  if (!AllocCountingActive()) GTEST_SKIP() << "the sanitizer owns malloc";
  constexpr int kBlocks = 1000;
  constexpr size_t kSize = 48;
  // Through a volatile pointer, so the compiler keeps every call.
  void* (*volatile alloc)(size_t) = malloc;
  void (*volatile release)(void*) = free;
  AllocSizeType before = ReadAllocSize();
  // The vector gets its full size before the second reading, so its own storage isn't counted with
  // the blocks.
  std::vector<void*> blocks(kBlocks);
  AllocSizeType reserved = ReadAllocSize();
  for (auto& b : blocks) b = alloc(kSize);
  AllocSizeType held = ReadAllocSize();
  for (auto* b : blocks) release(b);
  AllocSizeType after = ReadAllocSize();

  // These are lower bounds, because other code in the process may allocate between two readings,
  // and 1000 blocks of 48 bytes must add at least 48000 bytes.
  EXPECT_GE(held.Mallocs - reserved.Mallocs, static_cast<uint64_t>(kBlocks));
  EXPECT_GE(held.TotalAlloc - reserved.TotalAlloc, kBlocks * kSize);
  // The slack of 16 allows for unrelated objects freed in between: at least 984 more must be
  // alive.
  EXPECT_GE(held.HeapObjects, reserved.HeapObjects + kBlocks - 16);
  EXPECT_GE(after.Frees - held.Frees, static_cast<uint64_t>(kBlocks));
  EXPECT_GT(after.TotalAlloc, before.TotalAlloc);  // a running total: never goes down
  EXPECT_LE(after.HeapObjects, held.HeapObjects - kBlocks + 16);
  EXPECT_GT(after.HeapObjects, 0u);

  // Memory given back to the system shows up as released.
  std::vector<void*> big(2000);
  // Frees 8,000,000 bytes in all, so there is something to give back. How much is released depends
  // on the allocator, so the test asks only for more than zero.
  for (auto& b : big) b = alloc(4000);
  for (auto* b : big) release(b);
  ReleaseFreeMemory();
  EXPECT_GT(ReadAllocSize().HeapReleased, 0u);
}

TEST(MemoryCommands, DataStructureSizes) {
  auto r = Post("/dp-datastructuresinfo");
  EXPECT_EQ(r.status, 200);
  auto sizes = boost::json::parse(r.body).as_object();
  // Matches the five names below, so an extra member is noticed as well. The sizes vary between
  // builds and are only required to be above zero.
  EXPECT_EQ(sizes.size(), 5u);
  for (const char* name : {"NormalizedMsgInfo", "transactionInfoType", "SessionCacheType", "ControllingParamCacheType",
                           "IdentityParamCacheType"})
    EXPECT_GT(sizes.at(name).to_number<uint64_t>(), 0u) << name;
}

}  // namespace
}  // namespace dorrik::commands
