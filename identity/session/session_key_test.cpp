/*
 * Checks how a raw session id becomes a key: the id is first cut to its last bytes, up to the
 * configured limit, and the rest is hashed by the configured type. Both settings live in the
 * global configuration, so each test applies a policy before hashing, and the fixture restores the
 * defaults on both sides.
 */
#include "identity/session/session_key.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/key_hash.h"

namespace dorrik {
namespace {

class SessionKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { InitGlobalConfig(); }
  void TearDown() override { InitGlobalConfig(); }
  // Takes only the inner settings object and wraps it under "globalconfig", the shape the policy
  // update reads.
  void Apply(const std::string& globalconfig) {
    UpdateGlobalPolicy(*testing::PolicyObject("global", "{\"globalconfig\": " + globalconfig + "}"));
  }
};

TEST_F(SessionKeyTest, HashTypesAndLengthCut) {
  struct Case {
    const char* globalconfig;
    const char* id;
    // A std::string, because some expected keys are computed at run time.
    std::string key;
  };
  const Case cases[] = {
      {"{}", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"{}", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {R"({"session-key-hash-type": "fnv"})", "abc", "16654208175385433931"},
      {R"({"session-key-hash-type": "fnv"})", "", "14695981039346656037"},
      // Names compare exactly: capitals fall back to SHA-256.
      {R"({"session-key-hash-type": "SHA256"})", "abc", SessionKeyHashSha256("abc")},
      {R"({"session-key-hash-type": "md5"})", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      // The last bytes are kept; an id of exactly the limit enters whole.
      {R"({"session-key-hash-type": "none", "max-session-key-bytes": "8"})", "prefix-A-12345678", "12345678"},
      {R"({"session-key-hash-type": "none", "max-session-key-bytes": "8"})", "12345678", "12345678"},
      {R"({"session-key-hash-type": "none", "max-session-key-bytes": "8"})", "1234567", "1234567"},
      {R"({"session-key-hash-type": "none", "max-session-key-bytes": "0"})", "anything", ""},
      {R"({"max-session-key-bytes": "0"})", "anything", SessionKeyHashSha256("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.globalconfig) + " " + c.id);
    // Starts from the defaults, so that a case which names one setting does not inherit another
    // from the case before it.
    InitGlobalConfig();
    Apply(c.globalconfig);
    EXPECT_EQ(sessionKeyHash(c.id), c.key);
  }
}

TEST_F(SessionKeyTest, IdsThatDifferBeforeTheirLastBytesMeet) {
  Apply(R"({"max-session-key-bytes": "8"})");
  // Both ids have 17 bytes and keep only "12345678"; the A and B lie in the nine bytes cut off.
  EXPECT_EQ(sessionKeyHash("prefix-A-12345678"), sessionKeyHash("prefix-B-12345678"));
  EXPECT_NE(sessionKeyHash("prefix-A-12345678"), sessionKeyHash("prefix-A-12345679"));
  EXPECT_EQ(sessionKeyHash("prefix-A-12345678"), SessionKeyHashSha256("12345678"));
}

}  // namespace
}  // namespace dorrik
