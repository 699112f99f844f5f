#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvantis {

// The one date-time of the system: days since 1899-12-30 00:00 with the time of day as the
// fraction (0.5 is noon, 25569 the Unix epoch). Before 1899-12-30 the integer part is the
// date and the absolute value of the fraction the time: -1.25 is 1899-12-29 06:00.
// Comparisons compare the day numbers.
struct DateTime {
    double Days = 0;

    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Day number of 1970-01-01 00:00.
inline constexpr double UnixEpochDays = 25569;

// Firebird's ISC_DATE (days since 1858-11-17) of 1899-12-30; a TIME column is a time on this day.
inline constexpr int32_t FirebirdDayZero = 15018;

// A date-time taken apart: years 1 to 9999, months 1 to 12, hours 0 to 23, milliseconds 0 to 999.
struct DateTimeParts {
    int32_t Year = 1899;
    int32_t Month = 12;
    int32_t Day = 30;
    int32_t Hour = 0;
    int32_t Minute = 0;
    int32_t Second = 0;
    int32_t Millisecond = 0;

    friend bool operator==(const DateTimeParts&, const DateTimeParts&) = default;
};

// Firebird's ISC_TIMESTAMP as plain integers: ISC_DATE and ISC_TIME (1/10000 s since midnight).
struct FirebirdTimestamp {
    int32_t Date = FirebirdDayZero;
    uint32_t Time = 0;

    friend bool operator==(const FirebirdTimestamp&, const FirebirdTimestamp&) = default;
};

// Raises std::runtime_error naming the part that is out of range (Feb 30, hour 24 ...).
DateTime EncodeDateTime(const DateTimeParts& parts);

// Rounds to the nearest millisecond first, so 14:07:08.9999 comes out as 14:07:09.000.
// Raises std::runtime_error for a value outside the years 1 to 9999 or not a number.
DateTimeParts DecodeDateTime(DateTime value);

// Unix seconds are taken as they are: no time zone is applied either way.
DateTime UnixToDateTime(int64_t unixSeconds);
// Rounds to the nearest whole second, an exact half to the even neighbour.
int64_t DateTimeToUnix(DateTime value);

DateTime FirebirdToDateTime(int32_t iscDate, uint32_t iscTime);
// Rounds to the nearest 1/10000 s, so a Firebird value comes back unchanged.
FirebirdTimestamp DateTimeToFirebird(DateTime value);

// The workstation's local time, to the millisecond.
DateTime Now();
// A moment in Unix seconds as the workstation's local time.
DateTime UnixToLocalDateTime(int64_t unixSeconds);

// The local zone's standard-time bias in whole hours, toward zero (UTC+3 gives -3).
int32_t UtcOffsetHours();

// Replaces the tokens yyyy, mm (month), dd, hh (00 to 23), nn (minutes), ss and zzz
// (milliseconds), in any letter case, and copies every other character, e.g.
// "dd.mm.yyyy hh:nn:ss" gives "05.03.2024 14:07:09". Seconds are never rounded up.
std::string FormatDateTime(std::string_view pattern, DateTime value);

// Reads "yyyy-mm-dd[ hh:nn[:ss[.f]]]" (f: 1 to 4 digits, as Firebird writes a timestamp)
// or "dd.mm.yyyy[ hh:nn[:ss]]"; month, day and hour may have one digit. Nothing else is
// accepted, blanks around included. False, with value unchanged, for bad text or a part
// out of range.
bool TryParseDateTime(std::string_view text, DateTime& value);

}  // namespace korvantis
