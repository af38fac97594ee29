#include "core/log/mask.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>

namespace dorrik {
namespace {

constexpr const char* kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.c2lnbmF0dXJl";

TEST(MaskUrl, HidesTheUserInformationAndTheQuery) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://user:S3cret@h/p%zz", "http://xxxxx@h/p%zz"},
      {"http://user:S3cretPw@bad host/p%zz?token=QTOKEN1", "http://xxxxx@bad host/p%zz?<hidden>"},
      {"https://user@h:8443/p?q=1", "https://xxxxx@h:8443/p?<hidden>"},
      {"http://a:b@c@h/p", "http://xxxxx@h/p"},  // the last "@" ends it
      {"http://u:p@[::1]:80", "http://xxxxx@[::1]:80"},
      {"//u:p@h/p", "//xxxxx@h/p"},
      {"u:p@proxy:3128", "xxxxx@proxy:3128"},
      {"http://h/p@q", "http://h/p@q"},        // "@" in the path
      {"http://h/p?x=a@b", "http://h/p?<hidden>"},
      {"http://h/p?x=1#frag", "http://h/p?<hidden>"},
      {"http://h#u@f", "http://h#u@f"},
      {"/p@q", "/p@q"},
      {"/p?token=1", "/p?<hidden>"},
      {"?token=1", "?<hidden>"},
      {"http://h:80/p", "http://h:80/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.want) << c.url;
}

TEST(MaskHeaderValue, SecretNamesAndValuesWithSecretsInside) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      {"Authorization", "Bearer abc", "[masked 10 bytes]"},
      {"proxy-authorization", "Basic dTpw", "[masked 10 bytes]"},
      {"Cookie", "sid=abc", "[masked 7 bytes]"},
      {"Set-Cookie", "sid=abc; HttpOnly", "[masked 17 bytes]"},
      {"X-Api-Key", "k1", "[masked 2 bytes]"},
      {"x-auth-token", "t", "[masked 1 bytes]"},
      {"X-Req-Cookie", "a=1", "[masked 3 bytes]"},
      {"user_id_jwt_encoded", "abc", "[masked 3 bytes]"},
      {"Cookie", "", ""},
      {"Accept", "text/html", "text/html"},
      {"Referer", "https://u:p@h/p?t=1", "https://xxxxx@h/p?<hidden>"},
      {"X-Req-Url", "http://u:pw@h/p?token=x", "http://xxxxx@h/p?<hidden>"},
      {"X-Forwarded-Access", std::string("Bearer ") + kJwt, "Bearer [masked 54 bytes]"},
      {"X-Id", kJwt, "[masked 54 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskHeaderValue(c.name, c.value), c.want) << c.name;
  EXPECT_TRUE(IsSensitiveName("AUTHORIZATION"));
  EXPECT_TRUE(IsSensitiveName("url.query"));
  EXPECT_FALSE(IsSensitiveName("Content-Type"));
  EXPECT_FALSE(IsSensitiveName(""));
}

TEST(MaskText, FreeText) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"plain words, nothing hidden", "plain words, nothing hidden"},
      {std::string("token ") + kJwt + " seen", "token [masked 54 bytes] seen"},
      {"eyJshort.x", "eyJshort.x"},  // too short for a token's header
      {"auth Bearer abcdefgh then", "auth Bearer [masked 8 bytes] then"},
      {"Basic dXNlcjpwYXNz", "Basic [masked 12 bytes]"},
      {"Couldnt parse URL:[http://user:S3cretPw@bad] err:x", "Couldnt parse URL:[http://xxxxx@bad] err:x"},
      {"go to https://h/p?token=QTOKEN1 now", "go to https://h/p?<hidden> now"},
      {"GET /p?token=QTOKEN1 HTTP/1.1", "GET /p?<hidden> HTTP/1.1"},
      {"what? no", "what? no"},
      {"Cookie: a=1; sid=xyz\nHost: h", "Cookie: [masked 12 bytes]\nHost: h"},
      {"Authorization: Bearer abc", "Authorization: [masked 10 bytes]"},
      {"user=bob&password=hunter2&x=1", "user=bob&password=[masked 7 bytes]&x=1"},
      {"Authorization=Bearer abcdefgh, Host=h", "Authorization=[masked 15 bytes], Host=h"},
      {R"({"cookie":"a=1; b=2","n":1})", R"({"cookie":"[masked 8 bytes]","n":1})"},
      {"found within REQUEST_COOKIES:sid: abc", "found within REQUEST_COOKIES:[masked 8 bytes]"},
      {"api_key='k e y' rest", "api_key='[masked 5 bytes]' rest"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskText(c.text), c.want) << c.text;
}

TEST(MaskJson, MembersPairsAndStrings) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"request":{"headers":{"cookie":"sid=abc","authorization":["Bearer x"],"host":"h"}}})",
       R"({"request":{"headers":{"cookie":"[masked 7 bytes]","authorization":["[masked 8 bytes]"],"host":"h"}}})"},
      {R"({"querystring":{"token":"t1","n":5}})",
       R"({"querystring":{"token":"[masked 2 bytes]","n":"[masked 1 bytes]"}})"},
      {R"([{"key":"http.request.header.cookie","value":{"stringValue":"sid=abc"}},{"key":"http.method","value":{"stringValue":"GET"}}])",
       R"([{"key":"http.request.header.cookie","value":{"stringValue":"[masked 7 bytes]"}},{"key":"http.method","value":{"stringValue":"GET"}}])"},
      {R"({"url":"http://u:p@h/p?x=1","ok":true,"n":null})", R"({"url":"http://xxxxx@h/p?<hidden>","ok":true,"n":null})"},
      {R"({"id":"eyJhbGciOiJIUzI1NiJ9.e30.c2ln"})", R"({"id":"[masked 29 bytes]"})"},
      {R"({"password":"","empty":{}})", R"({"password":"","empty":{}})"},
      {R"({"{\"token\": \"t1\"}":""})", R"({"{\"token\": \"[masked 2 bytes]\"}":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskJson(c.json), c.want) << c.json;
  // Not JSON: the text rules.
  EXPECT_EQ(MaskJson("{not json Cookie: a=1"), "{not json Cookie: [masked 3 bytes]");
  EXPECT_EQ(MaskBody(R"( {"token":"t"})"), R"({"token":"[masked 1 bytes]"})");
  EXPECT_EQ(MaskBody("a=1&password=p"), "a=1&password=[masked 1 bytes]");
}

TEST(MaskProtoForLog, PairsFieldsAndStrings) {
  google::protobuf::Struct s;
  auto& f = *s.mutable_fields();
  f["cookie"].set_string_value("sid=abc");
  f["url"].set_string_value("http://u:p@h/p?t=1");
  f["n"].set_number_value(1);
  auto* list = f["list"].mutable_list_value();
  list->add_values()->set_string_value(kJwt);
  const std::string out = MaskProtoForLog(s);
  EXPECT_EQ(out.find("sid=abc"), std::string::npos) << out;
  EXPECT_NE(out.find("[masked 7 bytes]"), std::string::npos) << out;
  EXPECT_NE(out.find("http://xxxxx@h/p?<hidden>"), std::string::npos) << out;
  EXPECT_EQ(out.find(kJwt), std::string::npos) << out;
  EXPECT_NE(out.find("number_value: 1"), std::string::npos) << out;
  // The message itself is left as it was.
  EXPECT_EQ(s.fields().at("cookie").string_value(), "sid=abc");
}

}  // namespace
}  // namespace dorrik
