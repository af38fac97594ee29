/*
 * Walks one record through the life of a token entry: absent, saved, extended by a second key
 * name, replaced, and marked not present. The steps build on each other, so their order matters.
 * The last checks cover the key text alone.
 */
#include "record/metadata/token_data.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(MetaDataTokenDataTest, SaveGetAndKeys) {
  NormalizedMsgInfo rec;
  EXPECT_EQ(metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Authorization"), nullptr);

  const MetaDataTokenFormatType format{MetaDataTokenSchemeType::bearer, MetaDataTokenType::jwt};
  metaDataSaveTokenData(rec, MetaDataLocation::RequestHeader, "Authorization", R"({"sub":"a"})", "raw",
                        "session_key", format, "h", "sig", "snip");
  // Checked against the literal text, so a change in the key's form shows here even if save and
  // lookup still agree.
  ASSERT_EQ(rec.TokenData.count("Request.Header.Authorization"), 1u);
  TokenDataType* e = metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Authorization");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Present);
  EXPECT_EQ(e->DetectedType.Scheme, MetaDataTokenSchemeType::bearer);
  EXPECT_EQ(e->DetectedType.Type, MetaDataTokenType::jwt);
  // The save writes the format to DetectedType only, so Type keeps its default although the token
  // was detected as a JWT.
  EXPECT_EQ(e->Type, MetaDataTokenType::MetaDataTokenRaw);
  EXPECT_EQ(e->TokenParsed, R"({"sub":"a"})");
  EXPECT_EQ(e->TokenRaw, "raw");
  EXPECT_EQ(e->Hash, "h");
  EXPECT_EQ(e->Signature, "sig");
  EXPECT_EQ(e->JWTEncodedSnippets, "snip");
  EXPECT_EQ(e->KeyNames, (std::vector<std::string>{"session_key"}));

  metaDataUpdateSavedTokenKeys(*e, "user_id");
  EXPECT_EQ(e->KeyNames, (std::vector<std::string>{"session_key", "user_id"}));

  // Another location, and another sub-location, are other entries.
  EXPECT_EQ(metaDataGetSavedTokenData(rec, MetaDataLocation::ResponseHeader, "Authorization"), nullptr);
  // The key is compared byte for byte: a different case in the sub-location is a different entry.
  EXPECT_EQ(metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "authorization"), nullptr);

  // A save replaces the entry and its key names.
  metaDataSaveTokenData(rec, MetaDataLocation::RequestHeader, "Authorization", "", "other", "user_role", {}, "", "",
                        "");
  // Fetched again because the save put a new object in the map; the earlier pointer must not be
  // used after it.
  e = metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Authorization");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->TokenRaw, "other");
  EXPECT_EQ(e->KeyNames, (std::vector<std::string>{"user_role"}));
  EXPECT_EQ(rec.TokenData.size(), 1u);

  // An entry that is not present is not found.
  e->Present = false;
  EXPECT_EQ(metaDataGetSavedTokenData(rec, MetaDataLocation::RequestHeader, "Authorization"), nullptr);

  // 42 names no enumerator; the enum has a fixed underlying type, so the cast is still valid and
  // the name falls back to "UNKNOWN".
  EXPECT_EQ(metaDataTokenDataKey(static_cast<MetaDataLocation>(42), "x"), "UNKNOWN.x");
  // With an empty sub-location the dot stays at the end.
  EXPECT_EQ(metaDataTokenDataKey(MetaDataLocation::ResponseBody, ""), "Response.Body.");
}

}  // namespace
}  // namespace dorrik
