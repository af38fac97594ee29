#include "core/json/base64.h"

#include <gtest/gtest.h>

namespace dorrik {
namespace {

TEST(DecodeBase64Bounded, PaddingAndLineBreaks) {
  std::string out, err;
  EXPECT_TRUE(DecodeBase64Bounded("aGk=\r\n", 10, out, &err));
  EXPECT_EQ(out, "hi");
  EXPECT_TRUE(DecodeBase64Bounded("aGVs\nbG8=", 10, out, &err));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(DecodeBase64Bounded("", 10, out, &err));
  EXPECT_EQ(out, "");
}

TEST(DecodeBase64Bounded, ErrorsNameTheByte) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"aGk", "illegal base64 data at input byte 0"},
      {"a===", "illegal base64 data at input byte 1"},
      {"aGk=x", "illegal base64 data at input byte 4"},
      {"=aGk", "illegal base64 data at input byte 0"},
      {"aG*k", "illegal base64 data at input byte 2"},
      {"aGVsbG8", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_FALSE(DecodeBase64Bounded(c.in, 10, out, &err)) << c.in;
    EXPECT_EQ(err, c.error) << c.in;
  }
}

TEST(DecodeBase64Bounded, CutAtTheLimit) {
  std::string out, err;
  EXPECT_TRUE(DecodeBase64Bounded("aGVsbG8gd29ybGQ=", 5, out, &err));
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(DecodeBase64Bounded("aGVsbG8=", 0, out, &err));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace dorrik
