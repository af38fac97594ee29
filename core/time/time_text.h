// Times as the daemon writes and reads them in texts: log lines, notes on
// the record, alerts and the dates of peers' logs.
//
//   FormatRfc3339(ns, TimeZone::Local)    "2006-01-02T15:04:05.999999999+07:00" ("Z" at UTC)
//   FormatGoTime(ns, TimeZone::Local)     "2006-01-02 15:04:05.999999999 -0700 MST"
//
// Fractions keep at most nine digits with trailing zeros dropped, and none
// at all for a whole second. The pieces are there for texts of their own
// shape; they write into a buffer without printf, since some of these texts
// are made for every record.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace dorrik {

enum class TimeZone { Local, Utc };

// The calendar fields of a time in the zone, and the nanoseconds past its
// second (0 to 999999999, also before 1970).
struct CivilTime {
  std::tm tm{};
  long nanos = 0;
};
CivilTime ToCivil(int64_t unix_nanos, TimeZone zone);
CivilTime ToCivilSeconds(std::time_t unix_seconds, TimeZone zone);

// `v` as `width` digits, zero-padded; the caller keeps v below 10^width.
char* WriteDigits(char* p, unsigned long long v, int width);
// "2006-01-02<sep>15:04:05" (a year past four digits is written whole).
void AppendDateTime(std::string& out, const std::tm& tm, char sep);
// ".999999999" with trailing zeros dropped; nothing for 0.
void AppendFraction(std::string& out, long nanos);
// "." and `value` in exactly `width` digits, as ".045" for 45 ms; the
// caller keeps value below 10^width.
void AppendFixedFraction(std::string& out, unsigned long value, int width);
// RFC 3339's zone: "Z" at offset 0, otherwise "+05:30" or "-07:00".
void AppendRfc3339Offset(std::string& out, long gmtoff);
// Go's zone: " -0700 MST", the abbreviation as the zone data gives it.
void AppendNumericOffsetAndZone(std::string& out, const std::tm& tm);

// The same pieces written at `p`, answering where they end, for a text
// built in one buffer and kept with one allocation: the date and time need
// kDateTimeRoom bytes, the fraction kFractionRoom, the "-0700" offset
// kOffsetRoom.
inline constexpr size_t kDateTimeRoom = 48;
inline constexpr size_t kFractionRoom = 10;
inline constexpr size_t kOffsetRoom = 24;
char* WriteDateTime(char* p, const std::tm& tm, char sep);
char* WriteFraction(char* p, long nanos);
char* WriteNumericOffset(char* p, long gmtoff);

std::string FormatRfc3339(int64_t unix_nanos, TimeZone zone);
// At UTC the zone is always written " +0000 UTC".
std::string FormatGoTime(int64_t unix_nanos, TimeZone zone);

// Reading dates: the Gregorian leap years, month lengths (month 1 to 12)
// and fixed-width digits of text[pos, pos + len) (false unless all are
// digits and within the text).
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool ReadDigits(std::string_view text, size_t pos, size_t len, int& out);
// A UTC date and time (month 1 to 12) as seconds since the epoch; fields
// past their range carry over as timegm(3) carries them.
std::time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second);

}  // namespace dorrik
