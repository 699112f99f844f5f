#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

namespace korvantis {

// GoogleTest finds this printer by argument-dependent lookup, which does not see into an unnamed
// namespace, so it has to stay outside the one below. Numbers are not padded: the known moment
// prints as 2024-3-5 14:7:9.0.
void PrintTo(const DateTimeParts& parts, std::ostream* stream)
{
    *stream << parts.Year << '-' << parts.Month << '-' << parts.Day << ' ' << parts.Hour << ':' << parts.Minute << ':'
            << parts.Second << '.' << parts.Millisecond;
}

namespace {

// Being a double, it makes the division in KnownDays a floating one. With integers, 50829 / 86400
// would be 0 and the time of day would vanish.
constexpr double SecondsPerDay = 86400;
constexpr double OneMillisecond = 1.0 / 86'400'000;

// 2024-03-05 14:07:09 as a day number.
const double KnownDays = 45356 + (14 * 3600 + 7 * 60 + 9) / SecondsPerDay;

// One moment in both forms. Each direction is compared with the table and not with the other
// direction, so two errors that cancel out would still show.
struct CivilCase {
    DateTimeParts Parts;
    double Days;
};

class DateTimeCivil : public ::testing::TestWithParam<CivilCase> {};

TEST_P(DateTimeCivil, EncodesAndDecodes)
{
    const CivilCase& testCase = GetParam();
    // The tolerance of 1e-9 day is about 0.09 ms, well under the millisecond that the parts can
    // express. The decoded parts on the next line can be compared exactly because decoding rounds
    // to whole milliseconds.
    EXPECT_NEAR(EncodeDateTime(testCase.Parts).Days, testCase.Days, 1e-9);
    EXPECT_EQ(DecodeDateTime(DateTime{testCase.Days}), testCase.Parts);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, DateTimeCivil,
    ::testing::Values(CivilCase{{1899, 12, 30, 0, 0, 0, 0}, 0},
                      CivilCase{{1970, 1, 1, 0, 0, 0, 0}, 25569},
                      CivilCase{{2024, 3, 5, 14, 7, 9, 0}, KnownDays},
                      CivilCase{{2024, 2, 29, 12, 0, 0, 0}, 45351.5},
                      CivilCase{{2000, 1, 1, 23, 59, 59, 999}, 36526 + 86'399'999 * OneMillisecond},
                      CivilCase{{1899, 12, 29, 6, 0, 0, 0}, -1.25},  // before day 0 the time is subtracted
                      CivilCase{{1899, 12, 29, 0, 0, 0, 0}, -1},
                      CivilCase{{1800, 1, 1, 18, 0, 0, 0}, -36522.75},
                      CivilCase{{1858, 11, 17, 0, 0, 0, 0}, -15018},
                      CivilCase{{1, 1, 1, 0, 0, 0, 0}, -693593},
                      CivilCase{{9999, 12, 31, 23, 59, 59, 999}, 2958465 + 86'399'999 * OneMillisecond}));

TEST(DateTimeTest, DecodeRoundsToTheNearestMillisecond)
{
    // 1e-9 day before 14:07:09 is about 0.09 ms, so rounding has to bring the second back to 9.
    // Truncation would give 14:07:08.999.
    DateTimeParts justBefore = DecodeDateTime(DateTime{KnownDays - 1e-9});
    EXPECT_EQ(justBefore, (DateTimeParts{2024, 3, 5, 14, 7, 9, 0}));
    EXPECT_EQ(DecodeDateTime(DateTime{KnownDays + 0.4 * OneMillisecond}), (DateTimeParts{2024, 3, 5, 14, 7, 9, 0}));
    EXPECT_EQ(DecodeDateTime(DateTime{KnownDays + 0.6 * OneMillisecond}), (DateTimeParts{2024, 3, 5, 14, 7, 9, 1}));
    // The last fraction of a millisecond of a day carries into the next day.
    EXPECT_EQ(DecodeDateTime(DateTime{45357 - 1e-10}), (DateTimeParts{2024, 3, 6, 0, 0, 0, 0}));
    // Before day 0 too the carry goes forward in time: 1899-12-29 23:59:59.99999 is nearest to day 0.
    EXPECT_EQ(DecodeDateTime(DateTime{-1.9999999999}), (DateTimeParts{1899, 12, 30, 0, 0, 0, 0}));
    // Day -2 is 1899-12-28 and its fraction rounds up to 24:00, so the date moves to day -1. The
    // carry adds one to the day number even though the number is negative.
    EXPECT_EQ(DecodeDateTime(DateTime{-2.9999999999}), (DateTimeParts{1899, 12, 29, 0, 0, 0, 0}));
    // Between -1 and 0 the date is day 0 and the time the absolute fraction.
    EXPECT_EQ(DecodeDateTime(DateTime{-0.25}), (DateTimeParts{1899, 12, 30, 6, 0, 0, 0}));
}

// Each row breaks a single part, so a missing check on that part cannot hide behind another.
// 1900-02-29 covers the century rule: 1900 is divisible by 100 but not by 400, so it has no leap
// day.
TEST(DateTimeTest, EncodeRefusesPartsOutOfRange)
{
    const DateTimeParts invalid[] = {
        {2023, 2, 29, 0, 0, 0, 0}, {2024, 2, 30, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
        {2024, 0, 1, 0, 0, 0, 0},  {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},  {0, 1, 1, 0, 0, 0, 0},
        {10000, 1, 1, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},
        {2024, 1, 1, 0, 0, 0, 1000}, {2024, 1, 1, -1, 0, 0, 0},
    };
    for (const DateTimeParts& parts : invalid) {
        EXPECT_THROW(EncodeDateTime(parts), std::runtime_error) << ::testing::PrintToString(parts);
    }
    // EXPECT_THROW does not show the message, hence the hand-written try block. The message must
    // hold both the zero-padded date and the part that is wrong.
    try {
        EncodeDateTime({2023, 2, 29, 0, 0, 0, 0});
        // Reached only when EncodeDateTime returns normally. Without this line a missing exception
        // would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("2023-02-29"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("day 29"), std::string::npos) << error.what();
    }
}

TEST(DateTimeTest, DecodeRefusesValuesOutsideTheCalendar)
{
    // The first two values lie one day outside the calendar, whose ends are -693593 and 2958465.
    // NaN needs its own row because every ordered comparison with it is false, so a check written
    // as "below the minimum or above the maximum" would let it through.
    for (double days : {-693594.0, 2958466.0, 1e300, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(DecodeDateTime(DateTime{days}), std::runtime_error) << days;
    }
}

// Unix seconds run evenly through day 0 but the day number does not. 1899-12-29 06:00 is 18 hours
// before day 0, or -0.75 day in even time, yet its DateTime is -1.25, so a mere division and shift
// fails on that row.
TEST(DateTimeTest, UnixSeconds)
{
    struct Case {
        int64_t UnixSeconds;
        DateTimeParts Parts;
    };
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0}},
        {1709647629, {2024, 3, 5, 14, 7, 9, 0}},
        {-1, {1969, 12, 31, 23, 59, 59, 0}},
        {-2209161600, {1899, 12, 30, 0, 0, 0, 0}},
        {-2209161600 - 86400 + 6 * 3600, {1899, 12, 29, 6, 0, 0, 0}},
        {253402300799, {9999, 12, 31, 23, 59, 59, 0}},
    };
    for (const Case& testCase : cases) {
        const DateTime value = UnixToDateTime(testCase.UnixSeconds);
        EXPECT_EQ(DecodeDateTime(value), testCase.Parts) << testCase.UnixSeconds;
        EXPECT_EQ(DateTimeToUnix(value), testCase.UnixSeconds);
        // Encoding the expected parts gives a second way to the same value, which ties the Unix
        // conversion to the calendar one.
        EXPECT_EQ(DateTimeToUnix(EncodeDateTime(testCase.Parts)), testCase.UnixSeconds);
    }
    // Whole and half days are exact in binary, so these two can be compared without a tolerance.
    EXPECT_EQ(UnixToDateTime(0).Days, UnixEpochDays);
    EXPECT_EQ(UnixToDateTime(86400 / 2).Days, UnixEpochDays + 0.5);
}

TEST(DateTimeTest, DateTimeToUnixRoundsToWholeSeconds)
{
    EXPECT_EQ(DateTimeToUnix(DateTime{UnixEpochDays + 0.4 / SecondsPerDay}), 0);
    EXPECT_EQ(DateTimeToUnix(DateTime{UnixEpochDays + 0.6 / SecondsPerDay}), 1);
    EXPECT_EQ(DateTimeToUnix(DateTime{UnixEpochDays - 0.6 / SecondsPerDay}), -1);
    EXPECT_EQ(DateTimeToUnix(DateTime{KnownDays + 999 * OneMillisecond}), 1709647630);
    EXPECT_EQ(DateTimeToUnix(DateTime{UnixEpochDays + 1.5 / SecondsPerDay}), 2);  // half to even
    EXPECT_EQ(DateTimeToUnix(DateTime{UnixEpochDays + 2.5 / SecondsPerDay}), 2);
}

// A Firebird date counts days from 1858-11-17 and its time counts ten-thousandths of a second
// since midnight. So 14:07:09 is 50829 * 10000 = 508290000, and date 60374 less 15018 is day
// 45356. Date 15017 falls before day 0, where the time has to be subtracted.
TEST(DateTimeTest, FirebirdTimestamps)
{
    struct Case {
        FirebirdTimestamp Firebird;
        DateTimeParts Parts;
    };
    const Case cases[] = {
        {{FirebirdDayZero, 0}, {1899, 12, 30, 0, 0, 0, 0}},
        {{0, 0}, {1858, 11, 17, 0, 0, 0, 0}},
        {{40587, 0}, {1970, 1, 1, 0, 0, 0, 0}},
        {{60374, 508290000}, {2024, 3, 5, 14, 7, 9, 0}},
        {{60374, 508291230}, {2024, 3, 5, 14, 7, 9, 123}},
        {{15017, 216000000}, {1899, 12, 29, 6, 0, 0, 0}},
        {{60374, 863999990}, {2024, 3, 5, 23, 59, 59, 999}},
    };
    for (const Case& testCase : cases) {
        const DateTime value = FirebirdToDateTime(testCase.Firebird.Date, testCase.Firebird.Time);
        EXPECT_EQ(DecodeDateTime(value), testCase.Parts) << testCase.Firebird.Date << " " << testCase.Firebird.Time;
        EXPECT_EQ(DateTimeToFirebird(value), testCase.Firebird);
        EXPECT_EQ(DateTimeToFirebird(EncodeDateTime(testCase.Parts)), testCase.Firebird);
    }
    EXPECT_EQ(FirebirdToDateTime(FirebirdDayZero, 0).Days, 0);
    EXPECT_EQ(FirebirdToDateTime(FirebirdDayZero + 25569, 0).Days, UnixEpochDays);
}

TEST(DateTimeTest, FirebirdKeepsTenThousandthsOfASecond)
{
    // Times such as 1 and 5 are below a millisecond and would be lost if the conversion went
    // through DateTimeParts.
    for (uint32_t time : {0u, 1u, 5u, 9999u, 508291234u, 863999999u}) {
        // 2973483 is 9999-12-31, where precision is tightest: doubles near 2958465 lie about
        // 4.7e-10 day apart and one time unit is about 1.16e-9 day. The stored value is off by at
        // most a fifth of a unit, so rounding still finds the right one.
        for (int32_t date : {60374, 15017, 1, 2973483}) {
            EXPECT_EQ(DateTimeToFirebird(FirebirdToDateTime(date, time)), (FirebirdTimestamp{date, time}))
                << date << " " << time;
        }
    }
    // A time of day of 24 hours or more belongs to the next day.
    EXPECT_EQ(DateTimeToFirebird(FirebirdToDateTime(60374, 864000000u + 10)), (FirebirdTimestamp{60375, 10}));
}

// Minutes are nn because mm is the month. Pattern letters count in either case, and other
// characters, such as the word "at", are copied.
TEST(DateTimeTest, FormatsTheLogAndMarkFormats)
{
    struct Case {
        const char* Pattern;
        double Days;
        const char* Text;
    };
    const Case cases[] = {
        {"dd.mm.yyyy hh:nn:ss", KnownDays, "05.03.2024 14:07:09"},
        {"yyyy-mm-dd hh:nn:ss", KnownDays, "2024-03-05 14:07:09"},
        {"hh:nn:ss", KnownDays, "14:07:09"},
        {"yyyy-mm-dd hh:nn:ss.zzz", KnownDays + 42 * OneMillisecond, "2024-03-05 14:07:09.042"},
        {"YYYY-MM-DD HH:NN:SS", KnownDays, "2024-03-05 14:07:09"},
        {"dd.mm.yyyy hh:nn:ss", 0, "30.12.1899 00:00:00"},
        {"yyyy-mm-dd hh:nn:ss", -1.25, "1899-12-29 06:00:00"},
        {"yyyy-mm-dd", -693593, "0001-01-01"},
        {"[dd/mm] at hh!", KnownDays, "[05/03] at 14!"},
        {"", KnownDays, ""},
        // The fraction of a second is dropped, never rounded up to 60.
        {"hh:nn:ss", 45356 + 86'399'400 * OneMillisecond, "23:59:59"},
        {"hh:nn:ss", KnownDays + 999 * OneMillisecond, "14:07:09"},
        {"hh:nn:ss", KnownDays - 1e-9, "14:07:09"},
    };
    // The value is rounded to milliseconds before the fraction is dropped: KnownDays - 1e-9 prints
    // second 09, while 23:59:59.400 stays 23:59:59.
    for (const Case& testCase : cases) {
        EXPECT_EQ(FormatDateTime(testCase.Pattern, DateTime{testCase.Days}), testCase.Text) << testCase.Pattern;
    }
}

// The dash form takes up to four digits of fraction and the dotted form takes none. In both, day
// and month may have one digit and the time may be left out, giving midnight.
TEST(DateTimeTest, ParsesBothDateForms)
{
    struct Case {
        const char* Text;
        DateTimeParts Parts;
    };
    const Case cases[] = {
        {"2024-03-05 14:07:09", {2024, 3, 5, 14, 7, 9, 0}},
        {"2024-03-05", {2024, 3, 5, 0, 0, 0, 0}},
        {"2024-03-05 14:07", {2024, 3, 5, 14, 7, 0, 0}},
        {"2024-03-05 14:07:09.123", {2024, 3, 5, 14, 7, 9, 123}},
        {"2024-03-05 14:07:09.1230", {2024, 3, 5, 14, 7, 9, 123}},
        {"2024-03-05 14:07:09.5", {2024, 3, 5, 14, 7, 9, 500}},
        {"2024-3-5 4:07:09", {2024, 3, 5, 4, 7, 9, 0}},
        {"1899-12-30 00:00:00", {1899, 12, 30, 0, 0, 0, 0}},
        {"1899-12-29 06:00:00", {1899, 12, 29, 6, 0, 0, 0}},
        {"05.03.2024 14:07:09", {2024, 3, 5, 14, 7, 9, 0}},
        {"05.03.2024", {2024, 3, 5, 0, 0, 0, 0}},
        {"5.3.2024 14:07", {2024, 3, 5, 14, 7, 0, 0}},
        {"29.02.2024 23:59:59", {2024, 2, 29, 23, 59, 59, 0}},
    };
    for (const Case& testCase : cases) {
        DateTime value{-99};
        ASSERT_TRUE(TryParseDateTime(testCase.Text, value)) << testCase.Text;
        EXPECT_EQ(DecodeDateTime(value), testCase.Parts) << testCase.Text;
        // Doubles near 45356 lie about 7e-12 apart, so for those dates this tolerance admits only
        // the very value that EncodeDateTime gives.
        EXPECT_NEAR(value.Days, EncodeDateTime(testCase.Parts).Days, 1e-12) << testCase.Text;
    }
}

TEST(DateTimeTest, ParseRefusesBadTextAndLeavesTheValue)
{
    const char* const invalid[] = {
        "",
        "2024-02-30",
        "2023-02-29 00:00:00",
        "2024-13-01",
        "2024-00-10",
        "0000-01-01",
        "2024-03-05 24:00:00",
        "2024-03-05 14:60:00",
        "2024-03-05 14:07:60",
        "2024-03-05 14",
        "2024-03-05 14:7",
        "2024-03-05 14:07:09.12345",
        "2024-03-05 14:07:09.",
        "2024-03-05T14:07:09",
        " 2024-03-05",
        "2024-03-05 ",
        "2024-03-05  14:07",
        "24-03-05",
        "20240-03-05",
        "2024/03/05",
        "05.03.2024 14:07:09.123",
        "32.01.2024",
        "05.03.24",
        "05-03-2024",
        "2024-03-05 14:07:09 x",
        "-2024-03-05",
    };
    for (const char* text : invalid) {
        // 1234.5 is exact in binary, so the comparison below detects any write to the output, even
        // one made before the text was found to be bad.
        DateTime value{1234.5};
        EXPECT_FALSE(TryParseDateTime(text, value)) << text;
        EXPECT_EQ(value.Days, 1234.5) << text;
    }
}

TEST(DateTimeTest, FormatAndParseRoundTrip)
{
    // The values fall on whole seconds, because the second pattern has no milliseconds and would
    // lose them. -1.25 takes the sign rule through text and back.
    for (double days : {0.0, KnownDays, -1.25, 45351.5, 2958465.5}) {
        DateTime parsed;
        ASSERT_TRUE(TryParseDateTime(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", DateTime{days}), parsed)) << days;
        EXPECT_NEAR(parsed.Days, days, 1e-9);
        ASSERT_TRUE(TryParseDateTime(FormatDateTime("dd.mm.yyyy hh:nn:ss", DateTime{days}), parsed)) << days;
        EXPECT_NEAR(parsed.Days, days, 1e-9);
    }
}

TEST(DateTimeTest, NowIsTheLocalTime)
{
    // time() reads a coarser clock that may still show the second before the one Now() read.
    const auto wholeSeconds = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    const std::time_t before = wholeSeconds();
    const DateTime now = Now();
    const std::time_t after = wholeSeconds();
    std::tm local{};
    localtime_r(&before, &local);
    const DateTime localBefore =
        EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, 0});
    localtime_r(&after, &local);
    const DateTime localAfter =
        EncodeDateTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, 999});
    EXPECT_LE(localBefore.Days, now.Days);
    EXPECT_LE(now.Days, localAfter.Days);
}

TEST(UtcOffsetHours, IsTheStandardBiasInWholeHoursTowardZero)
{
    const char* saved = std::getenv("TZ");
    std::string previous = saved != nullptr ? saved : "";
    const struct {
        const char* Zone;
        int Hours;
    } cases[] = {{"UTC0", 0}, {"MSK-3", -3}, {"IST-5:30", -5}, {"EST5EDT", 5}, {"NST3:30NDT", 3}};
    for (const auto& testCase : cases) {
        setenv("TZ", testCase.Zone, 1);
        EXPECT_EQ(UtcOffsetHours(), testCase.Hours) << testCase.Zone;
    }
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace korvantis
