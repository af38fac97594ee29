/*
 * Checks the decoders against fixed texts, exact error offsets and an encoder written out in the
 * test itself. The bounded decoder gets short inputs first, then 200 bytes under every limit, with
 * and without line breaks. The URL-safe encoder and decoder are checked against each other by a
 * round trip, then the decoder alone with texts it must refuse. Errors are compared as whole
 * strings, so wording and offset are both fixed.
 */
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
  // An unfinished group of four is reported at its start, so "aGk" names byte 0 and "aGVsbG8" byte
  // 4. A misplaced "=" or a foreign byte is reported where it stands.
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

// Long values decode a whole quantum at a step; the result must not
// depend on where line breaks, the padding or the limit fall.
TEST(DecodeBase64Bounded, LongValuesAgreeWithEveryLimit) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw;
  // 37 is odd, so the values wrap modulo 256 without repeating and all 200 bytes differ. 200 is 66
  // * 3 + 2, so the last group carries one "=".
  for (int i = 0; i < 200; ++i) raw.push_back(static_cast<char>(i * 37 + 11));
  std::string b64;
  for (size_t i = 0; i < raw.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) n |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) n |= static_cast<unsigned char>(raw[i + 2]);
    b64 += abc[(n >> 18) & 63];
    b64 += abc[(n >> 12) & 63];
    b64 += i + 1 < raw.size() ? abc[(n >> 6) & 63] : '=';
    b64 += i + 2 < raw.size() ? abc[n & 63] : '=';
  }
  std::string broken = b64;
  // Inserting from the highest offset down keeps the lower offsets true to the original text. Each
  // break lands inside a group of four.
  for (size_t at : {size_t{150}, size_t{77}, size_t{5}}) broken.insert(at, "\r\n");
  std::string out, err;
  for (const std::string* in : {&b64, &broken}) {
    // Limits above 200 must change nothing; substr clamps in the same way.
    for (size_t limit = 0; limit <= raw.size() + 3; ++limit) {
      ASSERT_TRUE(DecodeBase64Bounded(*in, limit, out, &err)) << limit;
      EXPECT_EQ(out, raw.substr(0, limit)) << limit;
    }
  }
  // A bad byte deep inside is still found, at its own offset.
  std::string bad = b64;
  // Offset 101 is the second character of the group that starts at 100, so reporting the group's
  // start would fail here.
  bad[101] = '*';
  EXPECT_FALSE(DecodeBase64Bounded(bad, 1000, out, &err));
  EXPECT_EQ(err, "illegal base64 data at input byte 101");
}

}  // namespace dorrik

namespace dorrik {
namespace {

TEST(Base64RawURLTest, RoundTripAndErrors) {
  // Lengths 0 to 3 cover each possible tail. The bytes fb ff fe split into 62, 63, 63, 62 and
  // encode as "-__-", the two characters that differ from the standard alphabet.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\xfb\xff\xfe hello world", 15)}) {
    std::string enc;
    AppendBase64RawURL(enc, bytes);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos) << enc;
    std::string dec;
    ASSERT_TRUE(DecodeBase64RawURL(enc, dec, nullptr)) << enc;
    EXPECT_EQ(dec, bytes);
  }
  std::string out, err;
  EXPECT_TRUE(DecodeBase64RawURL("eyJh\r\nIjox\nfQ", out, &err));
  EXPECT_EQ(out, R"({"a":1})");
  const struct {
    std::string in;
    std::string err;
  } bad[] = {{"eyJhIjoxfQ==", "illegal base64 data at input byte 10"},
             {"ab+c", "illegal base64 data at input byte 2"},
             {"abcde", "illegal base64 data at input byte 4"}};
  for (const auto& b : bad) {
    EXPECT_FALSE(DecodeBase64RawURL(b.in, out, &err)) << b.in;
    EXPECT_EQ(err, b.err) << b.in;
  }
}

}  // namespace
}  // namespace dorrik
