/*
 * Checks data-file loading from the directory search up to finished operators. LoadFromFile and
 * ReadDataLines are called directly first, then pmFromFile and ipMatchFromFile are built through
 * Get. Build hands MemFs over as the options' Root, so those tests do not depend on files on disk.
 * The last test sets no Root and loads the data files of the Core Rule Set from its directory.
 */
#include "brackwin/internal/operators/data_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "brackwin/internal/brackwinwaf/testing/fake_transaction.h"
#include "brackwin/internal/testing/corpus_gate.h"

namespace brackwin::operators {
namespace {

// An in-memory file system: path -> contents, or an error for the path.
class MemFs final : public FileReader {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> broken;  // path -> error text (not "missing")
  // Each path asked for, failed reads included, so a test can check the order of the search. It is
  // mutable because ReadFile is const.
  mutable std::vector<std::string> reads;

  Result ReadFile(const std::string& path) const override {
    reads.push_back(path);
    Result r;
    // Broken paths are looked up first, so a path in both maps fails. not_found stays false here,
    // which is what makes LoadFromFile stop.
    if (auto it = broken.find(path); it != broken.end()) {
      r.error = it->second;
      return r;
    }
    auto it = files.find(path);
    if (it == files.end()) {
      r.error = "open " + path + ": no such file or directory";
      r.not_found = true;
      return r;
    }
    r.data = it->second;
    return r;
  }
};

TEST(LoadFromFile, SearchesDirectoriesInOrder) {
  MemFs fs;
  fs.files["/second/x.data"] = "found";
  auto r = LoadFromFile("x.data", {"/first", "/second"}, fs);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.data, "found");
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"/first/x.data", "/second/x.data"}));

  // An error other than "missing" stops the search.
  fs.broken["/first/x.data"] = "open /first/x.data: permission denied";
  // The file in /second is still there, so a search that went on would return "found" instead of
  // the error.
  r = LoadFromFile("x.data", {"/first", "/second"}, fs);
  EXPECT_EQ(r.error, "open /first/x.data: permission denied");

  // Missing everywhere: the last "missing" error.
  r = LoadFromFile("y.data", {"/first", "/second"}, fs);
  EXPECT_EQ(r.error, "open /second/y.data: no such file or directory");

  // A relative name needs at least one directory. The absolute path below is read even with none.
  EXPECT_EQ(LoadFromFile("y.data", {}, fs).error, "empty dirs");
  fs.files["/abs.data"] = "abs";
  EXPECT_EQ(LoadFromFile("/abs.data", {}, fs).data, "abs");
  fs.files["/a/c.data"] = "clean";
  // The plain join is "/a//./b/../c.data". MemFs compares paths as exact strings, so the read
  // succeeds only if this was cleaned to "/a/c.data".
  EXPECT_EQ(LoadFromFile("./b/../c.data", {"/a/"}, fs).data, "clean");
}

TEST(ReadDataLines, TrimsAndSkipsCommentsAndBlankLines) {
  std::vector<DataLine> lines;
  std::string error;
  // Six lines go in: a comment, "one", an empty line, "two words", a comment and "last", which has
  // no newline. Numbers count the dropped lines too, so the kept ones are 2, 4 and 6.
  ASSERT_TRUE(ReadDataLines("# comment\r\n  one \r\n\n\ttwo words\n#x\nlast", "f", &lines, &error));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[0].number, 2u);
  EXPECT_EQ(lines[1].text, "two words");
  EXPECT_EQ(lines[2].text, "last");
  EXPECT_EQ(lines[2].number, 6u);
}

TEST(ReadDataLines, AnOverlongLineIsAnError) {
  std::string data = "ok\n" + std::string(kMaxDataLine + 1, 'x') + "\nafter\n";
  std::vector<DataLine> lines;
  std::string error;
  EXPECT_FALSE(ReadDataLines(data, "rules/big.data", &lines, &error));
  EXPECT_EQ(error, "rules/big.data:2: line longer than 65535 bytes");
  lines.clear();
  EXPECT_TRUE(ReadDataLines(std::string(kMaxDataLine, 'y'), "f", &lines, &error));
}

// Builds an operator by its registry name, with relative file names looked up under /rules in the
// given file system.
OperatorResult Build(std::string_view name, const std::string& arg, const MemFs& fs) {
  OperatorOptions o;
  o.Arguments = arg;
  o.Path = {"/rules"};
  o.Root = &fs;
  return Get(name, o);
}

TEST(FileOperators, PmFromFileMatchesWholeLinesAsPhrases) {
  MemFs fs;
  fs.files["/rules/words.data"] = "# words\nEtc/Passwd\nbin sh\n";
  auto r = Build("pmFromFile", "words.data", fs);
  ASSERT_TRUE(r.ok()) << r.error;
  brackwinwaf::testing::FakeTransaction tx;
  // Phrases match anywhere in the value and without regard to case. The blank in "bin sh" is part
  // of the phrase, so "/bin/sh" does not match.
  EXPECT_TRUE(r.value->Evaluate(tx, "GET /ETC/PASSWD"));
  EXPECT_TRUE(r.value->Evaluate(tx, "/bin sh -c"));
  EXPECT_FALSE(r.value->Evaluate(tx, "/bin/sh"));
  EXPECT_EQ(Build("pmFromFile", "missing.data", fs).error,
            "open /rules/missing.data: no such file or directory");
}

TEST(FileOperators, IpMatchFromFileNamesTheBadLine) {
  MemFs fs;
  fs.files["/rules/ips.data"] = "# nets\n10.0.0.0/8\n\n192.168.0.1\n";
  auto r = Build("ipMatchFromFile", "ips.data", fs);
  ASSERT_TRUE(r.ok()) << r.error;
  brackwinwaf::testing::FakeTransaction tx;
  EXPECT_TRUE(r.value->Evaluate(tx, "10.9.8.7"));
  EXPECT_TRUE(r.value->Evaluate(tx, "192.168.0.1"));
  EXPECT_FALSE(r.value->Evaluate(tx, "192.168.0.2"));
  // The error must carry the resolved path rather than the name in the argument, and the line
  // number within the file.
  fs.files["/rules/bad.data"] = "10.0.0.0/8\nnot-an-ip\n";
  EXPECT_EQ(Build("ipMatchFromFile", "bad.data", fs).error,
            "/rules/bad.data:2: invalid IP address or network \"not-an-ip\"");
}

TEST(FileOperators, CoreRuleSetDataFilesLoad) {
  OperatorOptions o;
  o.Path = {std::string(DORRIK_CRS_DIR) + "/rules"};
  if (!std::filesystem::is_directory(o.Path[0])) BRACKWIN_RULE_SET_MISSING("no Core Rule Set at " + o.Path[0]);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(o.Path[0])) {
    if (entry.path().extension() != ".data") continue;
    o.Arguments = entry.path().filename().string();
    // Each data file is loaded as a phrase list, so an unreadable file or an overlong line shows
    // up here.
    auto r = Get("pmFromFile", o);
    EXPECT_TRUE(r.ok()) << o.Arguments << ": " << r.error;
    ++files;
  }
  // Guards against a directory that holds hardly any data files, where the loop would prove
  // little.
  EXPECT_GT(files, 10);
  brackwinwaf::testing::FakeTransaction tx;
  o.Arguments = "lfi-os-files.data";
  auto lfi = Get("pmFromFile", o);
  ASSERT_TRUE(lfi.ok());
  EXPECT_TRUE(lfi.value->Evaluate(tx, "../../ETC/PASSWD"));
  EXPECT_FALSE(lfi.value->Evaluate(tx, "hello"));
}

}  // namespace
}  // namespace brackwin::operators
