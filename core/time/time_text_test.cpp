#include "core/time/time_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dorrik {
namespace {

// Sets TZ for one test and puts the old value back.
class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Offsets east and west with their colon or without, half hours, an instant
// before 1970 (the fraction counts up from the earlier second) and UTC,
// which the RFC 3339 form writes "Z" and Go's form "+0000 UTC".
TEST_F(TimeTextTest, Formats) {
  struct Case {
    const char* tz;
    int64_t ns;
    TimeZone zone;
    const char* rfc3339;
    const char* go;
  } cases[] = {
      {"UTC", 1700000000120000000LL, TimeZone::Local, "2023-11-14T22:13:20.12Z", "2023-11-14 22:13:20.12 +0000 UTC"},
      {"Asia/Kolkata", 1700000000000000000LL, TimeZone::Local, "2023-11-15T03:43:20+05:30",
       "2023-11-15 03:43:20 +0530 IST"},
      {"America/New_York", -1LL, TimeZone::Local, "1969-12-31T18:59:59.999999999-05:00",
       "1969-12-31 18:59:59.999999999 -0500 EST"},
      {"America/New_York", 1700000000000000001LL, TimeZone::Utc, "2023-11-14T22:13:20.000000001Z",
       "2023-11-14 22:13:20.000000001 +0000 UTC"},
      // The earliest time the record's clock holds: still four year digits.
      {"UTC", INT64_MIN, TimeZone::Utc, "1677-09-21T00:12:43.145224192Z", "1677-09-21 00:12:43.145224192 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.ns));
    Zone(c.tz);
    EXPECT_EQ(FormatRfc3339(c.ns, c.zone), c.rfc3339);
    EXPECT_EQ(FormatGoTime(c.ns, c.zone), c.go);
  }
}

TEST_F(TimeTextTest, Pieces) {
  Zone("America/St_Johns");
  const CivilTime c = ToCivilSeconds(1700000000, TimeZone::Local);
  std::string out;
  AppendDateTime(out, c.tm, ' ');
  AppendNumericOffsetAndZone(out, c.tm);
  EXPECT_EQ(out, "2023-11-14 18:43:20 -0330 NST");
  out.clear();
  AppendRfc3339Offset(out, c.tm.tm_gmtoff);
  EXPECT_EQ(out, "-03:30");
  // A year past four digits is written whole rather than cut.
  std::tm far{};
  far.tm_year = 12345 - 1900;
  far.tm_mon = 0;
  far.tm_mday = 2;
  out.clear();
  AppendDateTime(out, far, 'T');
  EXPECT_EQ(out, "12345-01-02T00:00:00");
  out.clear();
  AppendFraction(out, 500000000);
  AppendFraction(out, 0);
  EXPECT_EQ(out, ".5");
  out.clear();
  AppendFixedFraction(out, 45, 3);
  AppendFixedFraction(out, 0, 6);
  EXPECT_EQ(out, ".045.000000");
}

// Fixed-width digits, odd and even widths: zeros pad on the left, every
// pair and the lone leading digit land in their place.
TEST(TimeTextWriteTest, Digits) {
  struct Case {
    unsigned long long v;
    int width;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {0, 1, "0"},
           {7, 1, "7"},
           {5, 2, "05"},
           {99, 2, "99"},
           {45, 3, "045"},
           {2023, 4, "2023"},
           {10203, 5, "10203"},
           {1, 9, "000000001"},
           {999999999, 9, "999999999"},
           {120000000, 9, "120000000"},
           {18446744073709551615ULL, 20, "18446744073709551615"},
           {0, 20, "00000000000000000000"},
       }) {
    char buf[24] = {};
    char* end = WriteDigits(buf, c.v, c.width);
    EXPECT_EQ(std::string(buf, end), c.want) << c.v << " " << c.width;
  }
}

TEST(TimeTextReadTest, DaysAndDigits) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
  EXPECT_EQ(DaysInMonth(2023, 0), 0);

  int v = -1;
  EXPECT_TRUE(ReadDigits("2023-11", 0, 4, v));
  EXPECT_EQ(v, 2023);
  EXPECT_TRUE(ReadDigits("2023-11", 5, 2, v));
  EXPECT_EQ(v, 11);
  EXPECT_FALSE(ReadDigits("2023-11", 5, 3, v));  // past the end
  EXPECT_FALSE(ReadDigits("2023-11", 9, 1, v));  // starts past the end
  EXPECT_FALSE(ReadDigits("2023-11", 3, 2, v));  // not all digits
  EXPECT_FALSE(ReadDigits("12", 1, SIZE_MAX, v));  // no wrap-around of pos + len

  EXPECT_EQ(UtcSeconds(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(UtcSeconds(2023, 11, 14, 22, 13, 20), 1700000000);
  EXPECT_EQ(UtcSeconds(2024, 2, 29, 0, 0, 0), 1709164800);
  EXPECT_EQ(UtcSeconds(1969, 12, 31, 23, 59, 59), -1);
}

}  // namespace
}  // namespace dorrik
