#include "common/Helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace korvantis {
namespace {

// The expected value is a long double because the comparison is exact: 0.01L and the plain double
// 0.01 differ where long double is wider.
struct FloatCase {
    const char* Text;
    long double Value;
};

TEST(HelpersTest, ParseFloatReadsPointOrComma)
{
    // The rows cover both separators, leading spaces, a digit missing on one side of the
    // separator, and leading zeros in number and exponent. An exponent far too small, 1e-99999,
    // gives 0 rather than an error.
    const FloatCase cases[] = {
        {"12.5", 12.5L},   {"12,5", 12.5L},    {"1.5e3", 1500},    {"1,5E+3", 1500},   {"-0.25", -0.25L},
        {"+7", 7},         {"  3.75  ", 3.75L}, {"42", 42},        {".5", 0.5L},       {"5.", 5},
        {"1e-2", 0.01L},   {"0", 0},           {"-0", 0},          {"00012.500", 12.5L}, {"1e0100", 1e100L},
        {"1e-99999", 0},   {"45356.588298611", 45356.588298611L},
    };
    for (const FloatCase& testCase : cases) {
        EXPECT_EQ(ParseFloat(testCase.Text), testCase.Value) << testCase.Text;
    }
}

TEST(HelpersTest, ParseFloatRefusesWithThePlatformMessage)
{
    // The near misses mark the limits: "5." and ".5" are numbers but "." is not, leading spaces
    // pass but a tab does not, and 1e99999 is refused although 1e-99999 is accepted as 0.
    const char* const invalid[] = {
        "",      "   ",   "1.2.3", "1,2.3", "1,2,3", "1 000", "1'000", "12a",  "abc",  "1e",  "1e+", "e5",
        ".",     ",",     "-",     "+-1",   "--1",   "1-",    "0x1A",  "inf",  "nan",  "1e99999", "\t1", "1\n",
    };
    for (const char* text : invalid) {
        try {
            ParseFloat(text);
            // Records the failure without ending the test, so the remaining inputs are still
            // tried.
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "' is not a valid floating point value");
        }
    }
}

TEST(HelpersTest, TryParseFloat)
{
    double value = 99;
    EXPECT_TRUE(TryParseFloat("45356,5", value));
    EXPECT_EQ(value, 45356.5);
    EXPECT_TRUE(TryParseFloat("45356.5", value));
    EXPECT_EQ(value, 45356.5);
    for (const char* invalid : {"", "1.2.3", "x", "1e400"}) {  // 1e400 fits long double but not double
        // Set to 99 again for each input, so a helper that wrote a partial result or 0 before
        // refusing would be noticed.
        value = 99;
        EXPECT_FALSE(TryParseFloat(invalid, value)) << invalid;
        EXPECT_EQ(value, 99) << invalid;
    }
}

TEST(HelpersTest, TryParseInt)
{
    // The last two rows are the ends of the 32-bit range; the refused list below goes one past
    // each of them.
    const struct {
        const char* Text;
        int32_t Value;
    } valid[] = {
        {"0", 0}, {"42", 42}, {"-42", -42}, {"+42", 42}, {"   7", 7}, {"007", 7},
        {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<int32_t>::min()},
    };
    for (const auto& testCase : valid) {
        int32_t value = 99;
        EXPECT_TRUE(TryParseInt(testCase.Text, value)) << testCase.Text;
        EXPECT_EQ(value, testCase.Value) << testCase.Text;
    }
    // Leading spaces were accepted above, but a trailing space, as in "7 ", is refused, and so are
    // a leading tab and the hexadecimal forms "0x10" and "$10".
    for (const char* invalid : {"", " ", "-", "+", "2147483648", "-2147483649", "99999999999", "1.5", "1,0", "12a",
                                "7 ", "1 2", "0x10", "$10", "\t7", "--1", "1e3"}) {
        int32_t value = 99;
        EXPECT_FALSE(TryParseInt(invalid, value)) << "'" << invalid << "'";
        EXPECT_EQ(value, 99) << invalid;
    }
}

TEST(HelpersTest, TryParseInt64)
{
    const struct {
        const char* Text;
        int64_t Value;
    } valid[] = {
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"  123456789012", 123456789012},
        {"-1", -1},
    };
    for (const auto& testCase : valid) {
        int64_t value = 99;
        EXPECT_TRUE(TryParseInt64(testCase.Text, value)) << testCase.Text;
        EXPECT_EQ(value, testCase.Value) << testCase.Text;
    }
    // The first two are one past either end of the range. The third is 2 to the power 64, which
    // would wrap to 0 in 64 bits if overflow were not detected.
    for (const char* invalid : {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                                "99999999999999999999", "", "12.0", "1 "}) {
        int64_t value = 99;
        EXPECT_FALSE(TryParseInt64(invalid, value)) << invalid;
        EXPECT_EQ(value, 99) << invalid;
    }
}

TEST(HelpersTest, ParseIntRaisesWithThePlatformMessage)
{
    EXPECT_EQ(ParseInt(" -300"), -300);
    for (const char* invalid : {"abc", "", "2147483648", "30 "}) {
        try {
            ParseInt(invalid);
            ADD_FAILURE() << "accepted '" << invalid << "'";
        } catch (const ConversionError& error) {
            EXPECT_EQ(std::string(error.what()), "'" + std::string(invalid) + "' is not a valid integer value");
        }
    }
}

TEST(HelpersTest, StreamToStringReadsTheWholeStreamFromAnyPosition)
{
    std::stringstream stream;
    stream << "{\"a\":1}";
    stream.seekg(0, std::ios::end);  // position at the end
    EXPECT_EQ(StreamToString(stream), "{\"a\":1}");
    // The position equals the seven bytes read; tellg would give -1 if the read had left the
    // stream in a failed state.
    EXPECT_EQ(stream.tellg(), 7);

    stream.seekg(3);
    EXPECT_EQ(StreamToString(stream), "{\"a\":1}");

    std::string ignored;
    // Reading up to the end sets the stream's end-of-file state, so the helper has to clear that
    // as well as go back to the start.
    std::getline(stream, ignored);  // leaves the stream at end of file
    EXPECT_EQ(StreamToString(stream), "{\"a\":1}");

    std::stringstream empty;
    EXPECT_EQ(StreamToString(empty), "");

    // The explicit length is needed because the first byte is zero, where a plain C string would
    // end.
    const std::string bytes("\x00\xFF\r\n\xCF", 5);
    std::stringstream binary(bytes);
    EXPECT_EQ(StreamToString(binary), bytes);
}

TEST(HelpersTest, StringToStreamWritesAtThePosition)
{
    std::stringstream stream;
    StringToStream("abc", stream);
    StringToStream("", stream);
    // Three bytes from "abc" and none from the empty text.
    EXPECT_EQ(stream.tellp(), 3);
    StringToStream(std::string("d\0e", 3), stream);
    EXPECT_EQ(stream.str(), std::string("abcd\0e", 6));
    EXPECT_EQ(stream.tellp(), 6);

    // Writing at position 1 replaces the "b" alone: the bytes behind it stay, and the position
    // moves on to 2.
    stream.seekp(1);
    StringToStream("X", stream);  // neither cleared nor moved first
    EXPECT_EQ(stream.str(), std::string("aXcd\0e", 6));
    EXPECT_EQ(stream.tellp(), 2);
}

TEST(HelpersTest, StringToStreamRaisesWhenTheStreamFails)
{
    // Never opened, so the write fails.
    std::ofstream closed;
    EXPECT_THROW(StringToStream("abc", closed), std::runtime_error);
}

// Gives each test a folder named after the process and the test, so runs side by side do not share
// files.
class TemporaryFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path() /
                  ("korvantis-helpers-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process number may have left behind.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string ReadFile(const std::filesystem::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::filesystem::path folder_;
};

using HelpersStringToFileTest = TemporaryFolder;

TEST_F(HelpersStringToFileTest, WritesExactlyTheBytes)
{
    const std::filesystem::path file = folder_ / "part001.json";
    // The text with its written zero byte is 17 bytes long; length 18 also takes in the literal's
    // terminator, so the data ends in two zero bytes.
    const std::string bytes("{\"name\":\"\xCF\xF0\xE8\"}\r\n\x00", 18);
    StringToFile(bytes, file);
    EXPECT_EQ(ReadFile(file), bytes);
}

TEST_F(HelpersStringToFileTest, ReplacesALongerFile)
{
    const std::filesystem::path file = folder_ / "_answer";
    StringToFile(std::string(10'000, 'x'), file);
    // Five bytes over ten thousand: without truncation the old tail would still follow "short".
    StringToFile("short", file);
    EXPECT_EQ(ReadFile(file), "short");
    StringToFile("", file);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(HelpersStringToFileTest, FailureNamesTheFileAndTheReason)
{
    // The folder "missing" is not created, so the file cannot be opened.
    const std::filesystem::path file = folder_ / "missing" / "part001.json";
    try {
        StringToFile("text", file);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(file.string()), std::string::npos) << message;
        EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    }
    EXPECT_THROW(StringToFile("text", folder_), std::runtime_error);  // a folder is no file
}

TEST_F(HelpersStringToFileTest, AWorkFileThatIsASymbolicLinkIsRefusedAndItsTargetLeftAlone)
{
    const std::filesystem::path target = folder_ / "elsewhere";
    StringToFile("kept", target);
    for (const char* name : {"_answer", "part001.json"}) {
        const std::filesystem::path link = folder_ / name;
        std::filesystem::create_symlink(target, link);
        for (const auto& [action, use] :
             {std::pair<const char*, std::function<void()>>{"written", [&] { StringToFile("text", link); }},
              std::pair<const char*, std::function<void()>>{"read", [&] { FileToString(link); }}}) {
            try {
                use();
                ADD_FAILURE() << name << " " << action << " through a link";
            } catch (const std::runtime_error& error) {
                const std::string message = error.what();
                EXPECT_NE(message.find("\"" + link.string() + "\""), std::string::npos) << message;
                EXPECT_NE(message.find("It is a symbolic link"), std::string::npos) << message;
            }
        }
    }
    EXPECT_EQ(ReadFile(target), "kept");
}

TEST(HelpersTest, ShownUrlHidesThePasswordOfTheUserInformationOnly)
{
    const struct {
        const char* Url;
        const char* Shown;
    } cases[] = {
        {"https://user:secret@market.example/api", "https://user:***@market.example/api"},
        {"http://user:p%40ss:word@127.0.0.1:8080", "http://user:***@127.0.0.1:8080"},
        {"http://token@127.0.0.1:8080/exch", "http://token:***@127.0.0.1:8080/exch"},
        {"http://:secret@127.0.0.1", "http://:***@127.0.0.1"},
        {"https://market.example/path@with-at", "https://market.example/path@with-at"},
        {"https://market.example?mail=a@b", "https://market.example?mail=a@b"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"  http://u:p@127.0.0.1 ", "  http://u:***@127.0.0.1 "},
        {"user:secret@host", "user:secret@host"},
        {"", ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ShownUrl(testCase.Url), testCase.Shown) << testCase.Url;
    }
}

TEST(HelpersTest, IfThenVariantCopiesTheChosenValue)
{
    EXPECT_EQ(IfThenVariant(true, 1, -1), 1);
    EXPECT_EQ(IfThenVariant(false, 1, -1), -1);
    // The two literals have different lengths and so different array types, which the helper must
    // accept together.
    EXPECT_EQ(IfThenVariant(true, "POSTALLPRICES", "POSTPRICES"), "POSTALLPRICES");
    EXPECT_EQ(IfThenVariant(false, "POSTALLPRICES", "POSTPRICES"), "POSTPRICES");
    const std::string a = "a";
    const std::string b = "b";
    EXPECT_EQ(IfThenVariant(false, a, b), "b");
}

TEST(HelpersTest, ZeroPad3)
{
    // Three is a minimum width that includes the sign: -7 becomes "-07", while 1000 keeps its four
    // digits. The smallest value is written as a subtraction because 2147483648 alone does not fit
    // int32_t.
    const struct {
        int32_t Number;
        const char* Text;
    } cases[] = {
        {0, "000"},   {7, "007"},     {9, "009"},   {10, "010"}, {42, "042"},
        {99, "099"},  {100, "100"},   {999, "999"}, {1000, "1000"}, {1234, "1234"},
        {2147483647, "2147483647"},   {-7, "-07"},  {-2147483647 - 1, "-2147483648"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ZeroPad3(testCase.Number), testCase.Text) << testCase.Number;
    }
}

}  // namespace
}  // namespace korvantis
