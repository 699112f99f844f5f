/*
 * Converts the system's day-number date-times to and from calendar parts, Unix seconds, Firebird
 * timestamps and text. Decoding and the Firebird conversion round the value to whole units first
 * and split it into day and time afterwards, so a time rounded up to midnight carries into the
 * date. The way back works out a day number and a fraction of a day and joins them in Compose,
 * which keeps the sign rule for days before 1899-12-30. Parts given by a caller or read from text
 * must pass RangeProblem before the calendar arithmetic uses them.
 */
#include "platform/DateTime.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace korvantis {

namespace {

constexpr int64_t SecondsPerDay = 86'400;
constexpr int64_t MillisecondsPerDay = 86'400'000;
constexpr int64_t FirebirdUnitsPerDay = 864'000'000;  // ISC_TIME counts 1/10000 s
constexpr int64_t FirstDayNumber = -693'593;          // 0001-01-01
constexpr int64_t LastDayNumber = 2'958'465;          // 9999-12-31

// Rounds toward minus infinity, where C++ division truncates toward zero. The remainder taken from
// it is then never negative for a positive divisor: second -1 belongs to day -1 at second 86399,
// not to day 0.
int64_t FloorDivide(int64_t dividend, int64_t divisor)
{
    const int64_t quotient = dividend / divisor;
    return (dividend % divisor != 0 && (dividend < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

bool IsLeapYear(int32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must already be within 1 to 12, since it indexes the table; RangeProblem checks it
// before calling.
int32_t DaysInMonth(int32_t year, int32_t month)
{
    constexpr int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Proleptic Gregorian calendar (H. Hinnant's days_from_civil), counted from 1899-12-30.
int64_t DayNumberOf(int64_t year, int64_t month, int64_t day)
{
    // The year is counted from March, so a leap day falls at its end and shifts no other month.
    // For 1899-12-30 the day of the year is 304 and the day of the era 109511; with era 4 the sum
    // 584388 + 109511 - 719468 + 25569 gives day 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDivide(year, 400);
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + dayOfEra - 719'468 + static_cast<int64_t>(UnixEpochDays);
}

// The inverse of DayNumberOf; it sets the date and leaves the time fields alone. Day 0 gives era
// 4, year of era 299 and day of year 304, hence shifted month 9, which is December, and day 304 -
// 275 + 1 = 30.
void CivilFromDayNumber(int64_t dayNumber, DateTimeParts& parts)
{
    const int64_t days = dayNumber - static_cast<int64_t>(UnixEpochDays) + 719'468;
    const int64_t era = FloorDivide(days, 146'097);
    const int64_t dayOfEra = days - era * 146'097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    parts.Year = static_cast<int32_t>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    parts.Month = static_cast<int32_t>(month);
    parts.Day = static_cast<int32_t>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
}

// A date and a time of day (0 <= dayFraction < 1) as a day number; before 1899-12-30 the
// time is subtracted, as the day numbers of the system have it.
DateTime Compose(int64_t dayNumber, double dayFraction)
{
    // Day -1 with fraction 0.25 becomes -1.25. Adding the fraction instead would give -0.75, which
    // reads as 18:00 on day 0.
    const auto date = static_cast<double>(dayNumber);
    return DateTime{dayNumber >= 0 ? date + dayFraction : date - dayFraction};
}

// Days since 1899-12-30 00:00 on a continuous line, so that arithmetic works before it too.
double LinearDays(DateTime value)
{
    if (value.Days >= 0) {
        return value.Days;
    }
    // For -1.25 the date is -1 and the time 0.25, so the result is -0.75. A value between -1 and 0
    // has the date 0, so -0.25 means the same moment as 0.25.
    const double date = std::trunc(value.Days);
    return date + (date - value.Days);
}

std::string FormatValue(double days)
{
    // to_chars writes the shortest text that reads back as the same double; 32 characters hold the
    // longest one.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, days);
    return std::string(buffer, result.ptr);
}

// The value as a whole number of units (per day: unitsPerDay), rounded to the nearest;
// raises for a value outside the years 1 to 9999.
int64_t CountUnits(DateTime value, int64_t unitsPerDay)
{
    // The range is tested after rounding, so a value that rounds up to the midnight after
    // 9999-12-31 is refused too. The limits stay below 2^53 even in Firebird units and are
    // therefore exact as doubles. The cast to an integer must come after the test, as it is
    // undefined for a double that does not fit.
    const double units = std::nearbyint(LinearDays(value) * static_cast<double>(unitsPerDay));
    const double first = static_cast<double>(FirstDayNumber * unitsPerDay);
    const double end = static_cast<double>((LastDayNumber + 1) * unitsPerDay);
    if (!(units >= first && units < end)) {  // also false for NaN
        throw std::runtime_error("Date-time value " + FormatValue(value.Days) +
                                 " is outside the years 1 to 9999");
    }
    return static_cast<int64_t>(units);
}

// Pads with zeros to the width, not counting a minus sign: -5 at width 2 gives "-05". A longer
// number is written in full. Negative numbers arise when EncodeDateTime shows the parts it has
// refused.
void AppendNumber(std::string& text, int64_t number, int width)
{
    if (number < 0) {
        text += '-';
        number = -number;
    }
    const std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width) {
        text.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    text += digits;
}

// Empty when all parts are in range; otherwise what is wrong, naming the value.
std::string RangeProblem(const DateTimeParts& parts)
{
    const auto outside = [](std::string_view name, int32_t value, int32_t low, int32_t high) {
        return std::string(name) + " " + std::to_string(value) + " is not within " + std::to_string(low) + " to " +
               std::to_string(high);
    };
    // The first part out of range is the one reported. Year and month come before the day because
    // the last day depends on both: for 2023-02-30 the text is "day 30 is not within 1 to 28".
    if (parts.Year < 1 || parts.Year > 9999) return outside("year", parts.Year, 1, 9999);
    if (parts.Month < 1 || parts.Month > 12) return outside("month", parts.Month, 1, 12);
    const int32_t lastDay = DaysInMonth(parts.Year, parts.Month);
    if (parts.Day < 1 || parts.Day > lastDay) return outside("day", parts.Day, 1, lastDay);
    if (parts.Hour < 0 || parts.Hour > 23) return outside("hour", parts.Hour, 0, 23);
    if (parts.Minute < 0 || parts.Minute > 59) return outside("minute", parts.Minute, 0, 59);
    if (parts.Second < 0 || parts.Second > 59) return outside("second", parts.Second, 0, 59);
    if (parts.Millisecond < 0 || parts.Millisecond > 999) return outside("millisecond", parts.Millisecond, 0, 999);
    return {};
}

// Parts already checked; the time of day given in 1/10000 s.
DateTime ComposeChecked(const DateTimeParts& parts, int64_t timeUnits)
{
    return Compose(DayNumberOf(parts.Year, parts.Month, parts.Day),
                   static_cast<double>(timeUnits) / static_cast<double>(FirebirdUnitsPerDay));
}

// The time of day in 1/10000 s, so a millisecond counts 10: 23:59:59.999 gives 863999990, just
// short of a full day.
int64_t TimeUnits(const DateTimeParts& parts)
{
    return ((parts.Hour * int64_t{60} + parts.Minute) * 60 + parts.Second) * 10'000 + parts.Millisecond * int64_t{10};
}

// Folds the letters A to Z of the text only, whatever the locale; the token must be given in lower
// case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerCaseToken)
{
    if (text.size() < lowerCaseToken.size()) {
        return false;
    }
    for (std::size_t index = 0; index < lowerCaseToken.size(); ++index) {
        const char c = text[index];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerCaseToken[index]) {
            return false;
        }
    }
    return true;
}

// Reads a date-time text from left to right.
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return position_ == text_.size(); }

    // Steps over the character when it matches; otherwise the position stays, so another character
    // may be tried.
    bool Literal(char expected)
    {
        if (AtEnd() || text_[position_] != expected) {
            return false;
        }
        ++position_;
        return true;
    }

    // Between minDigits and maxDigits decimal digits; digitCount tells how many were read.
    bool Number(int minDigits, int maxDigits, int32_t& value, int* digitCount = nullptr)
    {
        // Reading stops at maxDigits even if more digits follow, and these are left for the next
        // read: in "20245-01-01" the year reads 2024 and the following Literal('-') fails. Callers
        // ask for at most 4 digits, so the number cannot overflow. On failure the value is
        // unchanged, but the digits read stay consumed.
        int count = 0;
        int32_t number = 0;
        while (count < maxDigits && !AtEnd() && text_[position_] >= '0' && text_[position_] <= '9') {
            number = number * 10 + (text_[position_] - '0');
            ++position_;
            ++count;
        }
        if (count < minDigits) {
            return false;
        }
        value = number;
        if (digitCount != nullptr) {
            *digitCount = count;
        }
        return true;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

bool ReadIsoDate(std::string_view text, DateTimeParts& parts, TextReader& reader)
{
    // Each form starts again from the beginning, because a failed attempt leaves the reader
    // somewhere inside the text. On success the reader stands just after the date, where
    // TryParseDateTime goes on with the time.
    reader = TextReader(text);
    return reader.Number(4, 4, parts.Year) && reader.Literal('-') && reader.Number(1, 2, parts.Month) &&
           reader.Literal('-') && reader.Number(1, 2, parts.Day);
}

bool ReadDottedDate(std::string_view text, DateTimeParts& parts, TextReader& reader)
{
    reader = TextReader(text);
    return reader.Number(1, 2, parts.Day) && reader.Literal('.') && reader.Number(1, 2, parts.Month) &&
           reader.Literal('.') && reader.Number(4, 4, parts.Year);
}

}  // namespace

DateTime EncodeDateTime(const DateTimeParts& parts)
{
    if (const std::string problem = RangeProblem(parts); !problem.empty()) {
        std::string text;
        AppendNumber(text, parts.Year, 4);
        text += '-';
        AppendNumber(text, parts.Month, 2);
        text += '-';
        AppendNumber(text, parts.Day, 2);
        text += ' ';
        AppendNumber(text, parts.Hour, 2);
        text += ':';
        AppendNumber(text, parts.Minute, 2);
        text += ':';
        AppendNumber(text, parts.Second, 2);
        text += '.';
        AppendNumber(text, parts.Millisecond, 3);
        throw std::runtime_error("Invalid date-time " + text + ": " + problem);
    }
    return ComposeChecked(parts, TimeUnits(parts));
}

DateTimeParts DecodeDateTime(DateTime value)
{
    // For -1.25 this is -64800000 ms; the floor division gives day -1 and leaves 21600000 ms, so
    // the result is 1899-12-29 06:00.
    const int64_t milliseconds = CountUnits(value, MillisecondsPerDay);
    const int64_t dayNumber = FloorDivide(milliseconds, MillisecondsPerDay);
    int64_t timeOfDay = milliseconds - dayNumber * MillisecondsPerDay;
    DateTimeParts parts;
    CivilFromDayNumber(dayNumber, parts);
    parts.Millisecond = static_cast<int32_t>(timeOfDay % 1000);
    timeOfDay /= 1000;
    parts.Second = static_cast<int32_t>(timeOfDay % 60);
    timeOfDay /= 60;
    parts.Minute = static_cast<int32_t>(timeOfDay % 60);
    parts.Hour = static_cast<int32_t>(timeOfDay / 60);
    return parts;
}

DateTime UnixToDateTime(int64_t unixSeconds)
{
    // Moments before 1970 work through the floor: -1 gives day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    const int64_t days = FloorDivide(unixSeconds, SecondsPerDay);
    const int64_t secondOfDay = unixSeconds - days * SecondsPerDay;
    return Compose(days + static_cast<int64_t>(UnixEpochDays),
                   static_cast<double>(secondOfDay) / static_cast<double>(SecondsPerDay));
}

int64_t DateTimeToUnix(DateTime value)
{
    const double seconds = std::nearbyint((LinearDays(value) - UnixEpochDays) * static_cast<double>(SecondsPerDay));
    // The limit lies just below 2^63, so the cast that follows fits. Years outside 1 to 9999 are
    // accepted here, unlike in the conversions that use CountUnits.
    if (!(std::fabs(seconds) < 9.2e18)) {  // also false for NaN
        throw std::runtime_error("Date-time value " + FormatValue(value.Days) + " is outside the range of Unix time");
    }
    return static_cast<int64_t>(seconds);
}

DateTime FirebirdToDateTime(int32_t iscDate, uint32_t iscTime)
{
    // The date is widened before the subtraction so that it cannot overflow. A time of a full day
    // or more carries over: date 15018 with time 864000000 becomes day 1 at 00:00.
    const int64_t dayNumber = int64_t{iscDate} - FirebirdDayZero + iscTime / FirebirdUnitsPerDay;
    const int64_t timeOfDay = iscTime % FirebirdUnitsPerDay;
    return Compose(dayNumber, static_cast<double>(timeOfDay) / static_cast<double>(FirebirdUnitsPerDay));
}

FirebirdTimestamp DateTimeToFirebird(DateTime value)
{
    const int64_t units = CountUnits(value, FirebirdUnitsPerDay);
    // Half a day, 0.5, is 432000000 units and gives date 15018 with time 432000000. The remainder
    // is never negative, as the unsigned time field needs.
    const int64_t dayNumber = FloorDivide(units, FirebirdUnitsPerDay);
    return FirebirdTimestamp{static_cast<int32_t>(dayNumber + FirebirdDayZero),
                             static_cast<uint32_t>(units - dayNumber * FirebirdUnitsPerDay)};
}

int32_t UtcOffsetHours()
{
    // tzset fills the global variable timezone from the environment or the system's setting. A
    // zone of UTC+5:30 has -19800 seconds and gives -5, the half hour being dropped.
    tzset();
    // timezone: seconds west of Greenwich in standard time; division truncates toward zero.
    return static_cast<int32_t>(timezone / 60 / 60);
}

namespace {

DateTime LocalDateTime(std::time_t seconds, std::int32_t millisecond)
{
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        throw std::runtime_error("Cannot read the local time");
    }
    DateTimeParts parts;
    // The C library counts years from 1900 and months from 0. Second 60 is lowered to 59 below
    // because EncodeDateTime would refuse it.
    parts.Year = local.tm_year + 1900;
    parts.Month = local.tm_mon + 1;
    parts.Day = local.tm_mday;
    parts.Hour = local.tm_hour;
    parts.Minute = local.tm_min;
    parts.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    parts.Millisecond = millisecond;
    return EncodeDateTime(parts);
}

}  // namespace

DateTime Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanoseconds are cut, not rounded: rounding could give 1000 milliseconds, which
    // EncodeDateTime refuses.
    return LocalDateTime(now.tv_sec, static_cast<int32_t>(now.tv_nsec / 1'000'000));
}

DateTime UnixToLocalDateTime(int64_t unixSeconds)
{
    return LocalDateTime(static_cast<std::time_t>(unixSeconds), 0);
}

std::string FormatDateTime(std::string_view pattern, DateTime value)
{
    const DateTimeParts parts = DecodeDateTime(value);
    std::string text;
    text.reserve(pattern.size() + 8);
    std::size_t position = 0;
    while (position < pattern.size()) {
        // Tokens are tried at each position, also inside words, so literal text holding "dd" or
        // "ss" is changed. A single letter is copied. "mm" is the month even after "hh"; minutes
        // need "nn".
        const std::string_view rest = pattern.substr(position);
        if (StartsWithIgnoringCase(rest, "yyyy")) {
            AppendNumber(text, parts.Year, 4);
            position += 4;
        } else if (StartsWithIgnoringCase(rest, "zzz")) {
            AppendNumber(text, parts.Millisecond, 3);
            position += 3;
        } else if (StartsWithIgnoringCase(rest, "mm")) {
            AppendNumber(text, parts.Month, 2);
            position += 2;
        } else if (StartsWithIgnoringCase(rest, "dd")) {
            AppendNumber(text, parts.Day, 2);
            position += 2;
        } else if (StartsWithIgnoringCase(rest, "hh")) {
            AppendNumber(text, parts.Hour, 2);
            position += 2;
        } else if (StartsWithIgnoringCase(rest, "nn")) {
            AppendNumber(text, parts.Minute, 2);
            position += 2;
        } else if (StartsWithIgnoringCase(rest, "ss")) {
            AppendNumber(text, parts.Second, 2);
            position += 2;
        } else {
            text += pattern[position];
            ++position;
        }
    }
    return text;
}

bool TryParseDateTime(std::string_view text, DateTime& value)
{
    DateTimeParts parts;
    TextReader reader(text);
    // The ISO form fails on a dotted date at the year, which needs four digits in a row, so the
    // order of the two attempts causes no mix-up. With a date alone the time parts keep their
    // default of 0.
    const bool isoForm = ReadIsoDate(text, parts, reader);
    if (!isoForm && !ReadDottedDate(text, parts, reader)) {
        return false;
    }
    int32_t fraction = 0;
    int fractionDigits = 4;
    if (!reader.AtEnd()) {
        if (!reader.Literal(' ') || !reader.Number(1, 2, parts.Hour) || !reader.Literal(':') ||
            !reader.Number(2, 2, parts.Minute)) {
            return false;
        }
        if (!reader.AtEnd() && (!reader.Literal(':') || !reader.Number(2, 2, parts.Second))) {
            return false;
        }
        // A fraction is accepted after seconds in the ISO form only; in the dotted form the dot is
        // left over and fails the next test.
        if (isoForm && !reader.AtEnd() && (!reader.Literal('.') || !reader.Number(1, 4, fraction, &fractionDigits))) {
            return false;
        }
        if (!reader.AtEnd()) {
            return false;
        }
    }
    if (!RangeProblem(parts).empty()) {
        return false;
    }
    // Scales the fraction to 1/10000 s: ".5" has one digit and grows to 5000, half a second.
    // Without a fraction the digit count is 4 and nothing is scaled.
    for (int digits = fractionDigits; digits < 4; ++digits) {
        fraction *= 10;
    }
    // The fraction is added in units rather than stored as milliseconds, so its fourth digit is
    // kept.
    value = ComposeChecked(parts, TimeUnits(parts) + fraction);
    return true;
}

}  // namespace korvantis
