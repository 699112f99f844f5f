// Named parameters turned positional, and the text forms of the database's numbers.

#include "platform/SqlConversions.h"
#include "platform/SqlParameters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvantis {
namespace {

// Names holds one entry for each question mark in Expected, in order, so a value can be bound by
// position.
struct PositionalCase {
    const char* Sql;
    const char* Expected;
    std::vector<std::string> Names;
};

// Names are put in upper case, and a name used twice gets two positions: :Val and :val give VAL
// twice. A question mark already in the text keeps its place with an empty name, so the positions
// after it stay right. A colon before a digit starts no name, and an unclosed literal runs to the
// end of the text.
TEST(NamedParameters, BecomePositionalOutsideLiteralsIdentifiersAndComments)
{
    const PositionalCase cases[] = {
        {"select 1 from t where a = :a", "select 1 from t where a = ?", {"A"}},
        {"update t set x = :Val where y = :val", "update t set x = ? where y = ?", {"VAL", "VAL"}},
        {"select ':notme' from t where b = :b", "select ':notme' from t where b = ?", {"B"}},
        {"select 'it''s :x' from t where c=:c1", "select 'it''s :x' from t where c=?", {"C1"}},
        {"select \":quoted\" from t where d = :d", "select \":quoted\" from t where d = ?", {"D"}},
        {"select 1 -- :comment\nfrom t where e = :e", "select 1 -- :comment\nfrom t where e = ?", {"E"}},
        {"select /* :block */ 1 from t where f = :f_2$", "select /* :block */ 1 from t where f = ?", {"F_2$"}},
        {"insert into t values (:a, ?, :b)", "insert into t values (?, ?, ?)", {"A", "", "B"}},
        {"select 1 from t where x = ':unterminated", "select 1 from t where x = ':unterminated", {}},
        {"select 1 from t where x = :1", "select 1 from t where x = :1", {}},
    };
    for (const auto& testCase : cases) {
        PositionalStatement statement = ToPositionalParameters(testCase.Sql);
        EXPECT_EQ(statement.Sql, testCase.Expected) << testCase.Sql;
        EXPECT_EQ(statement.NameAtPosition, testCase.Names) << testCase.Sql;
    }
}

// A scale is a power of ten: 123450 with scale -2 is 1234.50. Zeros at the end are kept to show
// the scale, and a positive scale appends them, so 12 with scale 2 is 1200. The smallest 64-bit
// value is included because its magnitude doesn't fit the signed type and can't be had by plain
// negation.
TEST(ScaledNumbers, PrintAsPlainDigitsWithTheirScale)
{
    const struct {
        std::int64_t Value;
        int Scale;
        const char* Text;
    } cases[] = {
        {123450, -2, "1234.50"}, {-5, -2, "-0.05"}, {0, -2, "0.00"}, {7, 0, "7"}, {5, -1, "0.5"},
        {-123, -3, "-0.123"},    {100, -2, "1.00"}, {std::numeric_limits<std::int64_t>::min(), 0, "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::min(), -4, "-922337203685477.5808"},
        {12, 2, "1200"}, {-12, 2, "-1200"}, {5, -3, "0.005"}, {-1000, -3, "-1.000"},
    };
    // Rendered in place, the text leaves nothing of the one before, longer or shorter.
    std::string reused = "a text longer than any number here";
    for (const auto& testCase : cases) {
        EXPECT_EQ(ScaledToText(testCase.Value, testCase.Scale), testCase.Text);
        AssignScaledText(reused, testCase.Value, testCase.Scale);
        EXPECT_EQ(reused, testCase.Text);
    }
}

// With scale -2, 12.345 is 1234.5 hundredths and gives 1235, and the negative gives -1235. Spaces
// around the number are allowed, but exponents and decimal commas are refused.
// 92233720368547758.08 becomes 9223372036854775808 hundredths, one more than the type holds.
TEST(ScaledNumbers, ReadFromTextWithRoundingHalfAwayFromZero)
{
    const struct {
        const char* Text;
        int Scale;
        bool Converts;
        std::int64_t Value;
    } cases[] = {
        {"12.345", -2, true, 1235},   {"-12.345", -2, true, -1235}, {"12.344", -2, true, 1234},
        {"  7 ", -2, true, 700},      {".25", -2, true, 25},        {"-0", 0, true, 0},
        {"+3.1", -1, true, 31},       {"1234.50", -2, true, 123450},
        {"abc", -2, false, 0},        {"1.2.3", -2, false, 0},      {"", 0, false, 0},
        {"12,5", -2, false, 0},       {"1e3", 0, false, 0},         {"-", 0, false, 0},
        {"92233720368547758.08", -2, false, 0},
        {"9223372036854775807", 0, true, std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0, false, 0},
    };
    for (const auto& testCase : cases) {
        std::int64_t value = 0;
        EXPECT_EQ(TextToScaled(testCase.Text, testCase.Scale, value), testCase.Converts) << testCase.Text;
        // After a refusal the value is not looked at, so callers must test the result before using
        // it.
        if (testCase.Converts) {
            EXPECT_EQ(value, testCase.Value) << testCase.Text;
        }
    }
}

TEST(ScaledNumbers, FromIntegersAndDoublesWithOverflowRefused)
{
    std::int64_t value = 0;
    EXPECT_TRUE(IntegerToScaled(12, -2, value));
    EXPECT_EQ(value, 1200);
    // A tenth of the maximum fits by itself, but scale -2 multiplies it by 100 and overflows.
    EXPECT_FALSE(IntegerToScaled(std::numeric_limits<std::int64_t>::max() / 10, -2, value));
    EXPECT_TRUE(DoubleToScaled(1234.505, -2, value));
    EXPECT_EQ(value, 123451);
    // -0.125 is exact in binary, so this is a true half: -12.5 hundredths rounds away from zero to
    // -13.
    EXPECT_TRUE(DoubleToScaled(-0.125, -2, value));
    EXPECT_EQ(value, -13);
    EXPECT_FALSE(DoubleToScaled(1e300, -2, value));
    EXPECT_FALSE(DoubleToScaled(std::numeric_limits<double>::quiet_NaN(), 0, value));
    EXPECT_DOUBLE_EQ(ScaledToDouble(123450, -2), 1234.5);
}

// The text has the fewest digits that read back as the same double. For 0.1 + 0.2 that takes 17
// digits, as its double differs from that of 0.3.
TEST(Doubles, PrintShortestWithoutExponent)
{
    const struct {
        double Value;
        const char* Text;
    } cases[] = {
        {1234.5, "1234.5"}, {0.1, "0.1"},      {0.1 + 0.2, "0.30000000000000004"}, {-3, "-3"},
        {1e-7, "0.0000001"}, {12345678.9, "12345678.9"}, {1e16, "10000000000000000"}, {0, "0"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(DoubleToText(testCase.Value), testCase.Text);
        double back = 0;
        ASSERT_TRUE(TextToDouble(DoubleToText(testCase.Value), back));
        // Exact equality is meant here, since a tolerance would hide a lost last digit.
        EXPECT_EQ(back, testCase.Value);
    }
}

}  // namespace
}  // namespace korvantis
