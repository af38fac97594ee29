/*
 * Feeds hand-written bodies to ParseMultipartForm and checks both outcomes. Accepted bodies are
 * looked up through File and Value, which split parts by whether they carry a file name. Refused
 * ones go through a table that compares the whole error text, so rewording a message in the parser
 * means changing it here too.
 */
#include "core/http/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace dorrik::http {
namespace {

// Part() spells the same boundary out in its delimiter, so the two must change together.
constexpr char kType[] = "multipart/form-data; boundary=XyZ";

// `extra` is whole header lines, each with its own CRLF; the CRLF written after it is the empty
// line that ends the header block. The last CRLF belongs to the next delimiter and not to the
// content, so "1234" counts as 4 bytes. The result needs another part or "--XyZ--" after it.
std::string Part(std::string_view disposition, std::string_view data, std::string_view extra = {}) {
  return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(data) + "\r\n";
}

TEST(Multipart, ReadsFilesAndValuesAsViews) {
  // The text before the first delimiter and after the closing one must not become parts. The body
  // is a named string because the parts point into it.
  std::string body = "preamble\r\n" + Part(R"(form-data; name="org")", "o1") +
                     Part(R"(form-data; name="file"; filename="../../x.har")", "{\"log\":\r\n--XyZZ}",
                          "Content-Type: application/json\r\n") +
                     "--XyZ--\r\nepilogue";
  std::string err;
  auto form = ParseMultipartForm(kType, body, {}, &err);
  ASSERT_TRUE(form) << err;
  ASSERT_EQ(form->parts.size(), 2u);
  const MultipartPart* file = form->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->filename, "../../x.har");
  // A delimiter-like run inside the content that is not the boundary's own
  // line stays content.
  EXPECT_EQ(file->data, "{\"log\":\r\n--XyZZ}");
  EXPECT_EQ(file->headers.Value("content-type"), "application/json");
  EXPECT_GE(file->data.data(), body.data());
  EXPECT_EQ(form->Value("org")->data, "o1");
  EXPECT_EQ(form->File("org"), nullptr);  // a value is not a file
  EXPECT_EQ(form->Value("file"), nullptr);
}

TEST(Multipart, QuotedBoundaryAndEscapedFileName) {
  // Of the three CRLFs in a row, the first ends the header line, the second is the empty line, and
  // the third belongs to the closing delimiter, which leaves a content of zero bytes.
  std::string body = "--a b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"q\\\"x.har\"\r\n\r\n\r\n--a b--";
  std::string err;
  auto form = ParseMultipartForm("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"", body, {}, &err);
  ASSERT_TRUE(form) << err;
  EXPECT_EQ(*form->File("file")->filename, "q\"x.har");
  EXPECT_EQ(form->File("file")->data, "");
}

TEST(Multipart, RefusesBrokenBodiesAndPassedLimits) {
  MultipartLimits small;
  // With these limits "1234" just fits and "12345" is one byte over; a third part is one too many.
  small.max_part_bytes = 4;
  small.max_parts = 2;
  const std::string ok_part = Part(R"(form-data; name="a")", "1234");
  struct Case {
    const char* what;
    std::string content_type;
    std::string body;
    MultipartLimits limits;
    std::string error;
  } cases[] = {
      {"json type", "application/json", "{}", {}, "multipart: the Content-Type is not multipart/form-data"},
      {"no boundary", "multipart/form-data", "", {}, "multipart: the Content-Type names no boundary"},
      {"unterminated quote", "multipart/form-data; boundary=\"x", "", {},
       "multipart: the Content-Type has a malformed parameter"},
      {"empty body", kType, "", {}, "multipart: the body has no opening boundary"},
      {"no close delimiter", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", {},
       "multipart: the body ends before the closing boundary"},
      {"no header end", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", {},
       "multipart: the body ends inside a part's header"},
      {"attachment", kType, Part("attachment", "1") + "--XyZ--", {},
       "multipart: part without a form-data Content-Disposition"},
      {"no disposition", kType, "--XyZ\r\nX-A: 1\r\n\r\n1\r\n--XyZ--", {},
       "multipart: part without a form-data Content-Disposition"},
      {"bad header line", kType, "--XyZ\r\nnocolon\r\n\r\n1\r\n--XyZ--", {}, "multipart: malformed part header"},
      {"part too large", kType, Part(R"(form-data; name="a")", "12345") + "--XyZ--", small,
       "multipart: part \"a\" is larger than 4 bytes"},
      {"too many parts", kType, ok_part + ok_part + ok_part + "--XyZ--", small, "multipart: too many parts"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so that an earlier message cannot pass for this one.
    std::string err;
    EXPECT_FALSE(ParseMultipartForm(c.content_type, c.body, c.limits, &err)) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
  // At the limits exactly: accepted.
  std::string err;
  // Two parts of four bytes meet both limits at once, so the parser may refuse only what goes past
  // a limit, not what equals it.
  EXPECT_TRUE(ParseMultipartForm(kType, ok_part + ok_part + "--XyZ--", small, &err)) << err;
}

}  // namespace
}  // namespace dorrik::http
