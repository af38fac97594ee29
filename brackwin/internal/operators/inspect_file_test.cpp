/*
 * Runs real shell scripts through inspectFile and checks when the operator matches. Script writes
 * an executable into a directory of the test's own, and Run builds the operator for it and
 * evaluates one value. The directory is created before each test and removed after it.
 */
#include "brackwin/internal/operators/inspect_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"

namespace brackwin::operators {
namespace {

class InspectFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("inspect_file_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path.string();
  }

  bool Run(const std::string& program, std::string_view value,
           std::chrono::milliseconds timeout = kInspectFileTimeout) {
    OperatorOptions o;
    o.Arguments = program;
    auto r = NewInspectFileWithTimeout(o, timeout);
    EXPECT_TRUE(r.ok());
    brackwinwaf::testing::FakeTransaction tx;
    return r.value->Evaluate(tx, value);
  }

  std::filesystem::path dir_;
};

TEST_F(InspectFileTest, ExitStatusDecides) {
  EXPECT_TRUE(Run(Script("ok.sh", "exit 0"), "file"));
  // Output on either stream must not affect the result; only the exit status counts.
  EXPECT_FALSE(Run(Script("no.sh", "echo found a virus; echo oops >&2; exit 1"), "file"));
  // A missing program and an empty name still build, as Run expects, and then do not match.
  EXPECT_FALSE(Run((dir_ / "missing.sh").string(), "file"));
  EXPECT_FALSE(Run("", "file"));
}

TEST_F(InspectFileTest, ValueComesAfterDoubleDashAsOneArgument) {
  std::string check = Script("args.sh", "[ \"$#\" = 2 ] && [ \"$1\" = -- ] && [ \"$2\" = \"$EXPECTED\" ]");
  // The expected text reaches the script through the environment, so it needs no quoting in the
  // script. Its blanks and shell characters must arrive unchanged as one argument.
  setenv("EXPECTED", "-rf /; $(id) a b", 1);
  EXPECT_TRUE(Run(check, "-rf /; $(id) a b"));
  EXPECT_FALSE(Run(check, "other"));
  unsetenv("EXPECTED");
}

TEST_F(InspectFileTest, AProgramPastItsDeadlineIsKilledAndDoesNotMatch) {
  std::string marker = (dir_ / "survived").string();
  std::string slow = Script("slow.sh", "sleep 20; touch " + marker + "; exit 0");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Run(slow, "file", std::chrono::milliseconds(200)));
  // The bound lies far above the 200 ms limit but below the script's 20 s sleep, so waiting for
  // the script to finish would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The whole process group went, the sleeping child included.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(InspectFileTest, ProgramNamesAreLookedUpInThePath) {
  // A name without a slash is searched for in PATH.
  EXPECT_TRUE(Run("true", "x"));
  EXPECT_FALSE(Run("false", "x"));
}

}  // namespace
}  // namespace brackwin::operators
