/*
 * Pins the exact texts for locations and token formats, and which configuration words count as a
 * JWT. Both tests run tables of inputs and expected texts, including values outside the enum and a
 * null location.
 */
#include "personaldata/metadata/metadata_names.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(MetaDataNames, LocationDisplayText) {
  // Builds a location with just the three fields that the display text uses; the others keep their
  // defaults.
  auto loc = [](MetaDataLocation l, std::string sub, std::string key) {
    MetaDataType m;
    m.Loc = l;
    m.SubLocation = std::move(sub);
    m.JWTKey = std::move(key);
    return m;
  };
  // The second case drops the key because it has no sub-location. The last casts 42, which has no
  // location name, so the text starts with the dot.
  struct Case {
    MetaDataType m;
    std::string want;
  } cases[] = {
      {loc(MetaDataLocation::ResponseHeader, "Set-Cookie", "uid"), "Response.Header.Set-Cookie.uid"},
      {loc(MetaDataLocation::ResponseHeader, "", "uid"), "Response.Header"},
      {loc(MetaDataLocation::RequestHeader, "Authorization", ""), "Request.Header.Authorization"},
      {loc(MetaDataLocation::Unknown, "", ""), "Unknown.Location"},
      {loc(static_cast<MetaDataLocation>(42), "x", ""), ".x"},
  };
  for (const Case& c : cases) EXPECT_EQ(metaDataLocationTypeToString(&c.m), c.want);
  EXPECT_EQ(metaDataLocationTypeToString(nullptr), "Invalid Location");
}

TEST(MetaDataNames, TokenWordsAndFormats) {
  EXPECT_EQ(metaDataConfigTokenTypeStringToType("jwt"), MetaDataTokenType::jwt);
  EXPECT_EQ(metaDataConfigTokenTypeStringToType("bearer-jwt-token"), MetaDataTokenType::jwt);
  EXPECT_EQ(metaDataConfigTokenTypeStringToType("JWT"), MetaDataTokenType::MetaDataTokenRaw);
  EXPECT_EQ(metaDataConfigTokenTypeStringToType(""), MetaDataTokenType::MetaDataTokenRaw);

  using S = MetaDataTokenSchemeType;
  using T = MetaDataTokenType;
  // Covers each pairing of the three schemes with the two kinds; "custom" appears when neither
  // part has a text.
  struct Case {
    S scheme;
    T type;
    std::string want;
  } cases[] = {
      {S::basic, T::jwt, "basic.jwt"},   {S::bearer, T::jwt, "bearer.jwt"},
      {S::basic, T::MetaDataTokenRaw, "basic"}, {S::bearer, T::MetaDataTokenRaw, "bearer"},
      {S::MetaDataTokenSchemeNone, T::jwt, "jwt"}, {S::MetaDataTokenSchemeNone, T::MetaDataTokenRaw, "custom"},
  };
  for (const Case& c : cases) EXPECT_EQ(_metaDataTokenFormatToString({c.scheme, c.type}), c.want);
}

}  // namespace
}  // namespace dorrik
