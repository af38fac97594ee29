/*
 * Checks the identity cache's store, read and dump on a session built directly, outside any
 * SessionCache. One test takes a key from absent through staged to committed and looks at the dump
 * before and after. The other has four threads store and read the same few keys of one session,
 * then looks into the map itself, without the lock, once they have ended.
 */
#include "identity/session/identity_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "identity/session/session_cache.h"

namespace dorrik {
namespace {

// The arguments after the key are creation time, expected closure time and two module versions.
// Closure equals creation, which has no effect as no time-out walk sees this session.
std::shared_ptr<SessionCacheType> NewSession() {
  auto now = std::chrono::system_clock::now();
  return std::make_shared<SessionCacheType>("k", now, now, 1, 1);
}

TEST(IdentityCacheTest, ReadsOnlyCommittedValuesAndReplacesOnStore) {
  auto s = NewSession();
  // Nothing stored yet, or no session at all: no value, 0, false.
  for (SessionCacheType* session : {s.get(), static_cast<SessionCacheType*>(nullptr)}) {
    IdentityCacheEntry e = IdentityCacheRetrieve(session, "GET /p::\x01::X-Account");
    EXPECT_EQ(e.Value, "");
    EXPECT_EQ(e.DataType, 0);
    EXPECT_FALSE(e.Commit);
  }
  // Still null after the reads above: a read must not create the map.
  EXPECT_EQ(boost::json::serialize(IdentityParamCacheToJson(*s)), R"({"IdentityParams":null})");

  IdentityCacheUpdate(s.get(), "key", "ab", 3, false);
  IdentityCacheEntry staged = IdentityCacheRetrieve(s.get(), "key");
  EXPECT_EQ(staged.Value, "ab");
  EXPECT_FALSE(staged.Commit);  // read back, but not a committed value

  IdentityCacheUpdate(s.get(), "key", "cd", 3, true);
  IdentityCacheEntry committed = IdentityCacheRetrieve(s.get(), "key");
  EXPECT_EQ(committed.Value, "cd");
  EXPECT_EQ(committed.DataType, 3);
  EXPECT_TRUE(committed.Commit);
  EXPECT_EQ(boost::json::serialize(IdentityParamCacheToJson(*s)),
            R"({"IdentityParams":{"key":{"Commit":true,"ParamInfo":{"Value":"cd","DataType":3},"TransactionId":""}}})");

  // An update without a session changes nothing and does not fail.
  IdentityCacheUpdate(nullptr, "key", "zz", 3, true);
  EXPECT_EQ(IdentityCacheRetrieve(s.get(), "key").Value, "cd");
}

TEST(IdentityCacheTest, RecordsOfOneSessionStoreAndReadAtOnce) {
  auto s = NewSession();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = "k" + std::to_string(i % 7);
        IdentityCacheUpdate(s.get(), key, std::to_string(t), 3, true);
        IdentityCacheEntry e = IdentityCacheRetrieve(s.get(), key);
        EXPECT_TRUE(e.Commit);
        // Another thread may have replaced the value between store and read, so only its length is
        // certain: each thread writes one digit, 0 to 3.
        EXPECT_EQ(e.Value.size(), 1u);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(s->IdentityParamCache->IdentityParams.size(), 7u);
}

}  // namespace
}  // namespace dorrik
