/*
 * Turns nanosecond counts into calendar texts and reads digits and dates back. ToCivil first
 * splits a time into its fields in the zone and a fraction. The Write functions then put
 * characters at a pointer and return the position after the last one, so each piece starts where
 * the one before it ended. No terminating zero is written: the returned end is what tells a text's
 * length.
 */
#include "core/time/time_text.h"

#include <array>
#include <charconv>
#include <cstring>

namespace dorrik {

CivilTime ToCivilSeconds(std::time_t unix_seconds, TimeZone zone) {
  CivilTime c;
  if (zone == TimeZone::Local) localtime_r(&unix_seconds, &c.tm);
  else gmtime_r(&unix_seconds, &c.tm);
  return c;
}

CivilTime ToCivil(int64_t unix_nanos, TimeZone zone) {
  auto secs = static_cast<std::time_t>(unix_nanos / 1000000000);
  long nanos = static_cast<long>(unix_nanos % 1000000000);
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder; borrowing
  // one second brings it into 0 to 999999999. For -1 ns, secs 0 and nanos -1 become -1 and
  // 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  CivilTime c = ToCivilSeconds(secs, zone);
  c.nanos = nanos;
  return c;
}

namespace {

// "00" to "99", so that digits are written two at a time: a record's time
// texts take one division for each pair instead of one for each digit.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

}  // namespace

char* WriteDigits(char* p, unsigned long long v, int width) {
  int i = width;
  // Fills from the right, two digits a turn, and leaves a lone leading digit for an odd width: 45
  // in width 3 puts "45" at p[1], then "0" at p[0]. Digits of v beyond the width are dropped.
  for (; i >= 2; i -= 2) {
    const auto pair = static_cast<size_t>(v % 100);
    v /= 100;
    std::memcpy(p + i - 2, &kDigitPairs[2 * pair], 2);
  }
  if (i == 1) p[0] = static_cast<char>('0' + v % 10);
  return p + width;
}

char* WriteDateTime(char* p, const std::tm& tm, char sep) {
  char* o = p;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  // WriteDigits would cut a fifth digit and cannot take a sign, so other years go through
  // to_chars, whose limit of 24 characters holds any long long.
  if (year >= 0 && year <= 9999) o = WriteDigits(o, static_cast<unsigned long long>(year), 4);
  else o = std::to_chars(o, p + 24, year).ptr;
  *o++ = '-';
  o = WriteDigits(o, static_cast<unsigned>(tm.tm_mon + 1), 2);
  *o++ = '-';
  o = WriteDigits(o, static_cast<unsigned>(tm.tm_mday), 2);
  *o++ = sep;
  o = WriteDigits(o, static_cast<unsigned>(tm.tm_hour), 2);
  *o++ = ':';
  o = WriteDigits(o, static_cast<unsigned>(tm.tm_min), 2);
  *o++ = ':';
  return WriteDigits(o, static_cast<unsigned>(tm.tm_sec), 2);
}

void AppendDateTime(std::string& out, const std::tm& tm, char sep) {
  char buf[kDateTimeRoom];
  out.append(buf, WriteDateTime(buf, tm, sep));
}

char* WriteFraction(char* p, long nanos) {
  if (nanos <= 0) return p;
  p[0] = '.';
  // All nine digits are written first and zeros then trimmed from the end; stopping at p + 2 keeps
  // one digit after the point. 120000000 gives ".120000000", then ".12".
  char* o = WriteDigits(p + 1, static_cast<unsigned long>(nanos % 1000000000), 9);
  while (o > p + 2 && o[-1] == '0') --o;
  return o;
}

void AppendFraction(std::string& out, long nanos) {
  char buf[kFractionRoom];
  out.append(buf, WriteFraction(buf, nanos));
}

void AppendFixedFraction(std::string& out, unsigned long value, int width) {
  char buf[24];
  buf[0] = '.';
  out.append(buf, WriteDigits(buf + 1, value, width < 1 ? 1 : width > 20 ? 20 : width));
}

namespace {

// "+0530" or "-07:00": hours and minutes of the offset, with `colon`.
char* WriteOffset(char* p, long gmtoff, bool colon) {
  char* o = p;
  // Negating as unsigned is defined even for the smallest long. For -12600, a is 12600, which
  // gives 3 hours and 30 minutes: "-0330" or "-03:30". Leftover seconds are dropped.
  const unsigned long a = gmtoff < 0 ? 0UL - static_cast<unsigned long>(gmtoff) : static_cast<unsigned long>(gmtoff);
  *o++ = gmtoff < 0 ? '-' : '+';
  const unsigned long hours = a / 3600;
  o = hours < 100 ? WriteDigits(o, hours, 2) : std::to_chars(o, p + 20, hours).ptr;
  if (colon) *o++ = ':';
  return WriteDigits(o, (a / 60) % 60, 2);
}

void AppendOffset(std::string& out, long gmtoff, bool colon) {
  char buf[kOffsetRoom];
  out.append(buf, WriteOffset(buf, gmtoff, colon));
}

}  // namespace

char* WriteNumericOffset(char* p, long gmtoff) { return WriteOffset(p, gmtoff, false); }

void AppendRfc3339Offset(std::string& out, long gmtoff) {
  if (gmtoff == 0) out.push_back('Z');
  else AppendOffset(out, gmtoff, true);
}

void AppendNumericOffsetAndZone(std::string& out, const std::tm& tm) {
  out.push_back(' ');
  AppendOffset(out, tm.tm_gmtoff, false);
  out.push_back(' ');
  if (tm.tm_zone) out.append(tm.tm_zone);
}

namespace {

// The date, time and fraction of both forms; room is made for the zone too.
std::string DateTimeAndFraction(const CivilTime& c, char sep) {
  std::string out;
  out.reserve(80);
  AppendDateTime(out, c.tm, sep);
  AppendFraction(out, c.nanos);
  return out;
}

}  // namespace

std::string FormatRfc3339(int64_t unix_nanos, TimeZone zone) {
  const CivilTime c = ToCivil(unix_nanos, zone);
  std::string out = DateTimeAndFraction(c, 'T');
  AppendRfc3339Offset(out, zone == TimeZone::Utc ? 0 : c.tm.tm_gmtoff);
  return out;
}

std::string FormatGoTime(int64_t unix_nanos, TimeZone zone) {
  const CivilTime c = ToCivil(unix_nanos, zone);
  char buf[kDateTimeRoom + kFractionRoom + kOffsetRoom + 2];
  char* o = WriteFraction(WriteDateTime(buf, c.tm, ' '), c.nanos);
  if (zone == TimeZone::Utc) return std::string(buf, o).append(" +0000 UTC");
  *o++ = ' ';
  o = WriteNumericOffset(o, c.tm.tm_gmtoff);
  *o++ = ' ';
  const std::string_view abbreviation = c.tm.tm_zone ? std::string_view(c.tm.tm_zone) : std::string_view();
  std::string out;
  // The size of buf does not allow for the abbreviation, so that goes straight into the string,
  // reserved once for both parts.
  out.reserve(static_cast<size_t>(o - buf) + abbreviation.size());
  out.append(buf, o).append(abbreviation);
  return out;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

std::time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

bool ReadDigits(std::string_view text, size_t pos, size_t len, int& out) {
  // Checking pos first keeps the subtraction from wrapping, and avoiding pos + len lets a huge len
  // fail too. After a non-digit, out holds the digits read so far, so use it only when the answer
  // is true.
  if (pos > text.size() || len > text.size() - pos) return false;
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace dorrik
