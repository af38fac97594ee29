/*
 * Drives BodyBuffer through its public calls, with limits of a few bytes in most tests so that
 * short strings cross them. The brace lists give the directory, the memory limit and the hard
 * limit, in that order. Bodies are written, read back through readers and compared; then Reset or
 * destruction is checked for what it leaves behind: detached readers, no file, bounded memory. The
 * fixture makes the directory before a test and removes it afterwards.
 */
#include "brackwin/internal/brackwinwaf/body_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace brackwin::brackwinwaf {
namespace {

// Reads from where the reader stands, not from the start. A read error fails the test but still
// returns what arrived.
std::string ReadBody(bodyprocessors::Reader& r) {
  std::string out;
  EXPECT_EQ(bodyprocessors::ReadAll(r, out), "");
  return out;
}

class BodyBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("bodybuf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t FilesInDir() const {
    // A default-constructed directory_iterator is the end iterator, so the distance is the number
    // of entries.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
  }
  std::filesystem::path dir_;
};

// A body in memory is handed to the body processors as a view of the
// buffer, from where the reader stands; one in a file is read.
TEST_F(BodyBufferTest, ViewsAMemoryBodyAndReadsAFileBody) {
  BodyBuffer b({dir_.string(), 10, 100});
  b.Write("abcdef");
  auto r = b.Reader();
  std::string_view view;
  ASSERT_TRUE(r->View(&view));
  EXPECT_EQ(view, "abcdef");
  char two[2];
  r->Read(two, 2);
  ASSERT_TRUE(r->View(&view));
  EXPECT_EQ(view, "cdef");
  std::string storage;
  // View did not advance the reader, so the same four bytes come again; storage stays empty
  // because nothing had to be copied.
  EXPECT_EQ(bodyprocessors::ReadView(*r, storage, &view), "");
  EXPECT_EQ(view, "cdef");
  EXPECT_TRUE(storage.empty());

  b.Write("ghijkl");
  ASSERT_FALSE(b.FilePath().empty());
  auto f = b.Reader();
  EXPECT_FALSE(f->View(&view));
  EXPECT_EQ(bodyprocessors::ReadView(*f, storage, &view), "");
  EXPECT_EQ(view, "abcdefghijkl");
  EXPECT_EQ(storage, "abcdefghijkl");

  b.Reset();
  // A detached reader still grants View, but of nothing; LastingView refuses after Reset.
  ASSERT_TRUE(r->View(&view));
  EXPECT_TRUE(view.empty());
}

// A lasting view is lent only with a release set and while the body is in
// memory; the release runs once before the bytes next change or go, and
// not for a refused write, which changes nothing.
TEST_F(BodyBufferTest, LastingViewsAreReleasedBeforeTheBodyChanges) {
  BodyBuffer plain({dir_.string(), 100, 100});
  plain.Write("abc");
  std::string_view view;
  EXPECT_FALSE(plain.Reader()->LastingView(&view));

  int released = 0;
  BodyBuffer b({dir_.string(), 10, 20});
  b.SetRelease([&] { ++released; });
  b.Write("abc");
  ASSERT_TRUE(b.Reader()->LastingView(&view));
  EXPECT_EQ(view, "abc");
  // 3 + 30 bytes pass the limit of 20. The view stays lent, so the next accepted write is the one
  // that releases it.
  EXPECT_EQ(b.Write(std::string(30, 'x')).error, "limit reached while writing");
  EXPECT_EQ(released, 0);
  b.Write("def");
  EXPECT_EQ(released, 1);
  b.Write("ghi");  // nothing lent since
  EXPECT_EQ(released, 1);

  ASSERT_TRUE(b.Reader()->LastingView(&view));
  // 9 + 5 = 14 bytes pass the memory limit of 10.
  b.Write("jklmn");  // moves the body to a file
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(b.Reader()->LastingView(&view));
  // The body was in a file and the last LastingView was refused, so there is nothing to release.
  b.Reset();
  EXPECT_EQ(released, 2);

  b.Write("abc");
  auto r = b.Reader();
  ASSERT_TRUE(r->LastingView(&view));
  b.Reset();
  EXPECT_EQ(released, 3);
  EXPECT_FALSE(r->LastingView(&view));  // detached
}

TEST_F(BodyBufferTest, MovesToFilePastMemoryLimitAndReadsBackInOrder) {
  BodyBuffer b({dir_.string(), 10, 100});
  EXPECT_EQ(b.Write("abcdef").count, 6u);
  EXPECT_TRUE(b.FilePath().empty());
  EXPECT_EQ(b.Write("ghijkl").count, 6u);
  ASSERT_FALSE(b.FilePath().empty());
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(b.FilePath().rfind(dir_.string() + "/body", 0), 0u);
  EXPECT_EQ(b.Size(), 12);
  // Both readers share one file, yet reading the first to its end must not move the second.
  auto r1 = b.Reader();
  auto r2 = b.Reader();
  EXPECT_EQ(ReadBody(*r1), "abcdefghijkl");
  EXPECT_EQ(ReadBody(*r2), "abcdefghijkl");
  EXPECT_EQ(std::filesystem::status(b.FilePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A copy, because FilePath returns a reference to the member that Reset changes.
  std::string path = b.FilePath();
  EXPECT_EQ(b.Reset(), "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(ReadBody(*r1), "");
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(BodyBufferTest, HardLimitIsExactAndRefusedWritesStoreNothing) {
  for (int64_t memory : {int64_t{4}, int64_t{1000}}) {  // in file, and memory limit above the limit
    BodyBuffer b({dir_.string(), memory, 8});
    // Exactly 8 of 8 bytes are accepted; the ninth is refused.
    EXPECT_EQ(b.Write("12345678").count, 8u);
    auto refused = b.Write("9");
    EXPECT_EQ(refused.error, "limit reached while writing");
    EXPECT_EQ(refused.count, 0u);
    EXPECT_EQ(b.Size(), 8);
    auto r = b.Reader();
    EXPECT_EQ(ReadBody(*r), "12345678");
  }
}

TEST_F(BodyBufferTest, EmptyWriteAndSmallReads) {
  BodyBuffer b({dir_.string(), 100, 100});
  EXPECT_EQ(b.Write("").count, 0u);
  EXPECT_EQ(b.Size(), 0);
  b.Write("hello");
  auto r = b.Reader();
  char c[2];
  auto first = r->Read(c, 2);
  EXPECT_EQ(std::string(c, first.count), "he");
  EXPECT_FALSE(first.eof);
  EXPECT_EQ(ReadBody(*r), "llo");
}

TEST_F(BodyBufferTest, ResetGivesBackTheMemoryOfALargeBody) {
  // Both limits are 8 MiB, so the 4 MiB body below stays in memory and shows in the capacity.
  BodyBuffer b({dir_.string(), 8 << 20, 8 << 20});
  b.Write(std::string(100, 'a'));
  b.Reset();
  const size_t small = b.MemoryCapacity();
  EXPECT_GE(small, 100u);  // a small body's room is kept for the next one
  b.Write(std::string(4 << 20, 'a'));
  EXPECT_GE(b.MemoryCapacity(), size_t{4} << 20);
  b.Reset();
  EXPECT_LE(b.MemoryCapacity(), BodyBuffer::kRetainedMemory);
  b.Write("next");
  auto r = b.Reader();
  EXPECT_EQ(ReadBody(*r), "next");
}

TEST_F(BodyBufferTest, DestructionRemovesTheFile) {
  std::string path;
  {
    // With one byte allowed in memory, three bytes force a file; the inner scope then destroys the
    // buffer.
    BodyBuffer b({dir_.string(), 1, 100});
    b.Write("abc");
    path = b.FilePath();
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BodyBufferTest, MissingDirectoryIsAnError) {
  // The write needs a file but its directory does not exist; the failed bytes must not count
  // towards Size.
  BodyBuffer b({(dir_ / "missing").string(), 1, 100});
  EXPECT_NE(b.Write("abc").error, "");
  EXPECT_EQ(b.Size(), 0);
}

}  // namespace
}  // namespace brackwin::brackwinwaf
