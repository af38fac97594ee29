#include "record/body/body_conversion.h"

#include <gtest/gtest.h>

#include "core/config/deep_parse.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "record/body/json_body.h"
#include "record/body/multipart.h"
#include "record/body/urlencoded.h"

namespace dorrik {
namespace {

TEST(UrlEncodedTest, PairsAndFirstError) {
  struct Case {
    const char* in;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a=1&a=2&b=x+y&c&&%3D=%3d", {{"a", "1"}, {"a", "2"}, {"b", "x y"}, {"c", ""}, {"=", "="}}, ""},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a=1&b=%zz&c=%4", {{"a", "1"}}, "invalid URL escape \"%zz\""},
      {"k=%4", {}, "invalid URL escape \"%4\""},
      {"two words", {{"two words", ""}}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    UrlEncodedPairs p = ParseUrlEncodedPairs(c.in);
    EXPECT_EQ(p.pairs, c.pairs) << c.in;
    EXPECT_EQ(p.error, c.error) << c.in;
    EXPECT_EQ(UrlEncodedWithoutError(c.in), p.error.empty()) << c.in;
  }
}

// A rebuilt text splits back into the pairs it was built from, whatever
// the names and values hold.
TEST(UrlEncodedTest, RebuiltPairsParseBack) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "1"}, {"k&=", "v+;%"}, {"x y", "caf\xC3\xA9"}, {"a", "2"}};
  std::string text;
  for (const auto& [name, value] : pairs) AppendQueryPair(text, name, value);
  EXPECT_EQ(text, "a=1&k%26%3D=v%2B%3B%25&x y=caf\xC3\xA9&a=2");
  UrlEncodedPairs back = ParseUrlEncodedPairs(text);
  EXPECT_EQ(back.error, "");
  EXPECT_EQ(back.pairs, pairs);
}

TEST(ValidatorsTest, Json) {
  struct Case {
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {" {\"a\":[1,2.5,true,null,\"x\"]} \n", true}, {"12", true}, {"\"s\"", true},
      {"{\"a\":1} x", false}, {"{'a':1}", false}, {"", false}, {"[1,]", false}, {"NaN", false},
      {"{\"a\":\"\xff\"}", true},  // bytes in strings are not checked, as the peers do not
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateJSONData(c.body), c.valid) << c.body;

  std::string at_limit(kBodyJsonMaxDepth, '[');
  at_limit.append(kBodyJsonMaxDepth, ']');
  EXPECT_TRUE(ValidateJSONData(at_limit));  // well above the library's default of 32
  std::string deep(100000, '[');
  deep.append(100000, ']');
  EXPECT_FALSE(ValidateJSONData(deep));
  EXPECT_FALSE(ParseBodyJson(deep));
}

TEST(ValidatorsTest, FormAndXml) {
  EXPECT_TRUE(ValidateFormData("a=1&b=2"));
  EXPECT_TRUE(ValidateFormData("just text"));
  EXPECT_FALSE(ValidateFormData("a=1;b=2"));
  EXPECT_FALSE(ValidateFormData("a=%G1"));

  struct Case {
    std::string body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"<a><b>x</b></a>", true}, {"text <a/>", true},
      {"<a></a><unclosed>", true},  // what follows the first element is not read
      {"<a><b></a>", false}, {"</a>", false}, {"no element", false}, {"<a>", false},
      {"<a>&bogus;</a>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateXMLData(c.body), c.valid) << c.body;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(ValidateXMLData(deep));
}

TEST(ConversionTest, PrepareJsonReplacesEveryQuote) {
  ContentOptions on;
  on.replace_single_quotes = true;
  std::string body = "{'a':'it's'}";
  prepareJSON(ContentOptions{}, body);
  EXPECT_EQ(body, "{'a':'it's'}");
  prepareJSON(on, body);
  EXPECT_EQ(body, "{\"a\":\"it\"s\"}");
}

class FormTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDeepParseEnabled(false); }
  NormalizedMsgPtr rec = [] {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPReq = true;
    return r;
  }();
};

TEST_F(FormTest, DeepParseSwitch) {
  const char* form = "a=1&a=2&b=%7B%22x%22%3A1%7D";
  SetDeepParseEnabled(false);
  EXPECT_EQ(convertFormDataToJson(*rec, form), R"({"a":"1","b":"{\"x\":1}"})");
  SetDeepParseEnabled(true);
  EXPECT_EQ(convertFormDataToJson(*rec, form), R"({"a":"1","b":{"x":1}})");
}

TEST_F(FormTest, DeepParseValues) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"  {\"z\":1,\"a\":[1e2,12345678901234567890]}  ", R"({"a":[100,12345678901234567000],"z":1})"},
      {"[{\"a\":1},null]", R"([{"a":1},null])"},
      {"[1,2]", R"("[1,2]")"},
      {"{broken", R"("{broken")"},
      {"plain <b>", R"("plain \u003cb\u003e")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSortedJson(out, jsonbodyParse(c.text));
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST_F(FormTest, ParseErrorIsNotedAndGivesNoJson) {
  uint64_t before = TrafficStats.FormToJSONQueryFail.load();
  EXPECT_FALSE(convertFormDataToJson(*rec, "a=1&b=%zz"));
  EXPECT_EQ(TrafficStats.FormToJSONQueryFail.load(), before + 1);
  EXPECT_EQ(rec->HTTPReq.SessionMetaData["form_to_json_err"], std::vector<std::string>{"invalid URL escape \"%zz\""});
  EXPECT_EQ(convertFormDataToJson(*rec, "two words"), R"({"two words":""})");
}

TEST(MediaTypeTest, Parameters) {
  struct Case {
    const char* in;
    bool ok;
    const char* type;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=xyz", true, "multipart/form-data", {{"boundary", "xyz"}}},
      {"Multipart/Form-Data; Boundary=\"a b;c\"", true, "multipart/form-data", {{"boundary", "a b;c"}}},
      {"form-data; name=\"f\\\"q\"; filename=x.txt;", true, "form-data", {{"filename", "x.txt"}, {"name", "f\"q"}}},
      {"", false, "", {}},
      {"text/", false, "", {}},
      {"a/b; =x", false, "", {}},
      {"a/b; k=1; k=2", false, "", {}},
      // RFC 2231: extended values, sections, and the extended form over a plain one.
      {"form-data; name*=UTF-8''r%C3%A9sum%C3%A9", true, "form-data", {{"name", "r\xC3\xA9sum\xC3\xA9"}}},
      {"form-data; filename=\"plain.pdf\"; filename*=utf-8'en'%E2%82%AC.pdf", true, "form-data",
       {{"filename", "\xE2\x82\xAC.pdf"}}},
      {"form-data; filename*=iso-8859-1''caf%E9", true, "form-data", {{"filename", "caf\xC3\xA9"}}},
      {"form-data; filename*0=\"long \"; filename*1=name; filename*2*=%21.txt", true, "form-data",
       {{"filename", "long name!.txt"}}},
      {"form-data; filename*0*=UTF-8''%C3%A9; filename*1=x; filename*3=gap", true, "form-data",
       {{"filename", "\xC3\xA9x"}}},
      {"form-data; filename*=no-quotes", true, "form-data", {{"filename", "no-quotes"}}},
      {"form-data; filename*=UTF-8''bad%zz", true, "form-data", {{"filename", "UTF-8''bad%zz"}}},
      {"form-data; filename*=a; filename*=b", false, "", {}},
  };
  for (const auto& c : cases) {
    MediaType mt;
    std::string err;
    EXPECT_EQ(ParseMediaType(c.in, mt, err), c.ok) << c.in << " " << err;
    if (!c.ok) continue;
    EXPECT_EQ(mt.type, c.type) << c.in;
    EXPECT_EQ(mt.params, c.params) << c.in;
  }
}

class MultipartTest : public ::testing::Test {
 protected:
  NormalizedMsgPtr rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  ContentOptions opts = [] {
    ContentOptions o;
    o.parse_multipart = true;
    return o;
  }();
  static constexpr const char* kType = "multipart/form-data; boundary=XX";
};

TEST_F(MultipartTest, FieldsJoinedFilesAndPlainTextLeftOut) {
  std::string body =
      "preamble\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ntwo\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n\x01\x02\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"t\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nline1\r\nline2 <&>\r\n"
      "--XX--\r\n";
  EXPECT_EQ(GetMultiPartFormData(*rec, opts, kType, body), R"({"a":"one,two","b":"line1\r\nline2 \u003c\u0026\u003e"})");
  // Lines may end in "\n" alone.
  std::string lf = "--XX\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XX--";
  EXPECT_EQ(GetMultiPartFormData(*rec, opts, kType, lf), R"({"a":"v"})");
}

// Parts named through RFC 2231 parameters and quoted-printable parts read
// as their decoded forms: a part named only by "filename*" is a file.
TEST_F(MultipartTest, ExtendedNamesAndQuotedPrintablePartsAreDecoded) {
  struct Case {
    const char* what;
    std::string part;  // headers and content of the one part
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"file named by filename* only",
       "Content-Disposition: form-data; name=\"cv\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf\r\n\r\n%PDF-1.7 secret", "{}"},
      {"field named by name*", "Content-Disposition: form-data; name*=UTF-8''caf%C3%A9\r\n\r\nv",
       "{\"caf\xC3\xA9\":\"v\"}"},
      {"quoted-printable field",
       "Content-Disposition: form-data; name=\"q\"\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
       "a=3Db =C3=A9 \r\nsoft=\r\nly=20",
       "{\"q\":\"a=b \xC3\xA9\\r\\nsoftly \"}"},
      {"other encodings stay as sent",
       "Content-Disposition: form-data; name=\"b\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=",
       R"({"b":"aGk="})"},
  };
  for (const auto& c : cases) {
    std::string body = "--XX\r\n" + c.part + "\r\n--XX--\r\n";
    EXPECT_EQ(GetMultiPartFormData(*rec, opts, kType, body), c.want) << c.what;
  }
  // A quoted-printable part that does not decode fails like a broken read.
  uint64_t before = TrafficStats.MultiPartFormFieldReadFailed.load();
  std::string bad =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"q\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "x=ZZ\r\n--XX--\r\n";
  EXPECT_EQ(GetMultiPartFormData(*rec, opts, kType, bad), R"({"a":"1"})");
  EXPECT_EQ(TrafficStats.MultiPartFormFieldReadFailed.load(), before + 1);
}

TEST_F(MultipartTest, FailuresAreCounted) {
  struct Case {
    const char* type;
    std::string body;
    std::atomic<uint64_t>* counter;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {kType, "", &TrafficStats.MultiPartFormMissingPayload, std::nullopt},
      {"multipart/form-data; boundary", "x", &TrafficStats.MultiPartFormInvalidMediaType, std::nullopt},
      {"multipart/form-data", "x", &TrafficStats.MultiPartFormMissingBoundary, std::nullopt},
      // fields read before an error are kept
      {kType, "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX\r\nbad header\r\n\r\n",
       &TrafficStats.MultiPartNextPartIterFailed, R"({"a":"1"})"},
      {kType, "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end", &TrafficStats.MultiPartFormFieldReadFailed,
       "{}"},
      {kType, "--XX\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nno end",
       &TrafficStats.MultiPartFileContentSkipFailed, "{}"},
      {kType, "no boundary at all", &TrafficStats.MultiPartNextPartIterFailed, "{}"},
  };
  for (const auto& c : cases) {
    uint64_t before = c.counter->load();
    EXPECT_EQ(GetMultiPartFormData(*rec, opts, c.type, c.body), c.want) << c.body;
    EXPECT_EQ(c.counter->load(), before + 1) << c.body;
  }
  uint64_t before = TrafficStats.MultiPartFormDataParseDisabled.load();
  EXPECT_FALSE(GetMultiPartFormData(*rec, ContentOptions{}, kType, "x"));
  EXPECT_EQ(TrafficStats.MultiPartFormDataParseDisabled.load(), before + 1);
}

TEST(XmlTransformTest, ErrorIsLoggedAndCounted) {
  testing::LogCapture logs(log::Level::Error);
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  uint64_t before = TrafficStats.XMLMAPTransformFailed.load();
  auto [json, action] = GetXMLBodyToJSONTransform(*rec, ContentOptions{}, "<a:x></b:x>", true);
  EXPECT_FALSE(json);
  EXPECT_EQ(action, "");
  EXPECT_EQ(TrafficStats.XMLMAPTransformFailed.load(), before + 1);
  EXPECT_TRUE(logs.Has("Cannot convert XML to map, err:element a:x not properly terminated, got b:x at #11"));
  EXPECT_EQ(GetXMLBodyToJSONTransform(*rec, ContentOptions{}, "", false).first, std::nullopt);
  EXPECT_EQ(GetXMLBodyToJSONTransform(*rec, ContentOptions{}, "<a>1</a>", false).first, R"({"a":"1"})");
}

}  // namespace
}  // namespace dorrik
