#include "core/sync/per_thread_regex.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace dorrik {
namespace {

re2::RE2::Options Quiet() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

TEST(PerThreadRegexTest, BadPatternGivesTheReason) {
  std::string err;
  EXPECT_EQ(PerThreadRegex::Compile("(unclosed", Quiet(), &err), nullptr);
  EXPECT_NE(err, "");
}

// Each thread searches its own compiled copy, with the shared one's options,
// and sees the same matches.
TEST(PerThreadRegexTest, EachThreadGetsItsOwnCopyWithTheSameOptions) {
  re2::RE2::Options o = Quiet();
  o.set_case_sensitive(false);
  std::string err;
  auto re = PerThreadRegex::Compile("^/health", o, &err);
  ASSERT_NE(re, nullptr) << err;
  const re2::RE2* mine = &re->ForThisThread();
  EXPECT_EQ(mine, &re->ForThisThread());  // kept, not compiled again
  EXPECT_NE(mine, &re->Shared());
  std::vector<const re2::RE2*> theirs(4);
  std::vector<int> matched(4);
  std::latch all_have_one(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const re2::RE2& own = re->ForThisThread();
      theirs[t] = &own;
      all_have_one.arrive_and_wait();  // all alive at once: no address reused
      matched[t] = re2::RE2::PartialMatch("/HEALTHZ", own) + !re2::RE2::PartialMatch("/api/health", own);
    });
  }
  for (auto& t : threads) t.join();
  std::set<const re2::RE2*> distinct(theirs.begin(), theirs.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), 5u);
  for (int m : matched) EXPECT_EQ(m, 2);
}

// A thread's copy of a released pattern is dropped when the thread next
// meets a new pattern, and a later pattern never gets an old one's copy.
TEST(PerThreadRegexTest, ReleasedPatternsLeaveNoStaleCopy) {
  std::string err;
  for (int i = 0; i < 50; ++i) {
    auto re = PerThreadRegex::Compile("^/v" + std::to_string(i) + "$", Quiet(), &err);
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(re2::RE2::FullMatch("/v" + std::to_string(i), re->ForThisThread())) << i;
  }
}

}  // namespace
}  // namespace dorrik
