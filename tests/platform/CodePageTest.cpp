/*
 * Checks the conversions between a database's character sets and UTF-8 against three kinds of
 * reference: byte strings written out by hand, the round trip back, and glibc's iconv. The cases
 * keep apart two outcomes: a character or byte the code page lacks costs one "?", while malformed
 * UTF-8 given to FromUtf8 loses the whole text. Sets that pass bytes through, such as UTF8 and
 * NONE, have rules of their own, tested separately. IconvToUtf8 serves the last byte-by-byte
 * comparisons as an independent answer. The tests share no state and may run in any order.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvantis {
namespace {

struct CodePageCase {
    // Upper, lower and mixed case spellings all occur in the cases, so the lookup of a name has to
    // ignore case.
    const char* CharacterSet;
    std::string Text;  // in the character set
    std::string Utf8;
};

class CodePageRoundTrip : public ::testing::TestWithParam<CodePageCase> {};

// Each case is checked in both directions, so only text that survives the return trip belongs in
// the list. A replaced character would come back as "?" and needs a test of its own.
TEST_P(CodePageRoundTrip, ConvertsBothWays)
{
    const CodePageCase& testCase = GetParam();
    EXPECT_EQ(ToUtf8(testCase.Text, testCase.CharacterSet), testCase.Utf8);
    EXPECT_EQ(FromUtf8(testCase.Utf8, testCase.CharacterSet), testCase.Text);
}

// The case with a NUL gives its lengths explicitly, since a plain literal would end at the NUL.
// Its four bytes become five because the Cyrillic letter takes two in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    CodePages, CodePageRoundTrip,
    ::testing::Values(
        CodePageCase{"WIN1251", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0! \xA8\xB8 \xB9", "Привет, мир! Ёё №"},
        CodePageCase{"win1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        CodePageCase{"Win1251", "plain ASCII {\"a\":1}", "plain ASCII {\"a\":1}"},
        CodePageCase{"KOI8R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        CodePageCase{"DOS866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
        CodePageCase{"ISO8859_1", "caf\xE9", "café"},
        CodePageCase{"WIN1252", "\x80uro", "€uro"},
        CodePageCase{"WIN1255", "\xF9\xEC\xE5\xED", "שלום"},
        CodePageCase{"WIN1251", std::string("a\0b\xE0", 4), std::string("a\0bа", 5)},
        CodePageCase{"WIN1251", "", ""}));

TEST(CodePageTest, CharacterTheCodePageCannotRepresentBecomesQuestionMark)
{
    // The Chinese character is missing from WIN1251 and becomes "?", but the euro sign exists
    // there as the byte 88 and must survive.
    EXPECT_EQ(FromUtf8("Цена 中 €", "WIN1251"), "\xD6\xE5\xED\xE0 ? \x88");
    EXPECT_EQ(FromUtf8("a😀b", "WIN1251"), "a?b");  // one "?" for the whole four-byte sequence
    // The same euro sign that WIN1251 keeps has no place in KOI8R, so the result depends on the
    // target set and not on the character alone.
    EXPECT_EQ(FromUtf8("€", "KOI8R"), "?");
    EXPECT_EQ(FromUtf8("Ж", "ASCII"), "?");
}

struct StorableCase {
    const char* Connection;
    const char* Storage;
    std::string Text;  // UTF-8, given and expected in the connection's set
    std::string Stored;
};

// What a database can keep of a text: only characters its own set lacks become "?".
TEST(CodePageTest, StorableTextReplacesOnlyWhatTheDatabasesSetCannotKeep)
{
    // Both sets count: the box-drawing character exists in KOI8R, the connection's set, and is
    // lost only because WIN1251 stores no such character. With NONE on either side nothing is
    // replaced.
    const StorableCase cases[] = {
        {"UTF8", "WIN1251", "Ω Иванов «Тест» 😀 №5", "? Иванов «Тест» ? №5"},
        {"UTF8", "KOI8R", "Иванов «Тест»", "Иванов ?Тест?"},
        {"KOI8R", "WIN1251", "Иванов ╬ Ё", "Иванов ? Ё"},
        {"WIN1251", "WIN1251", "Иванов «Тест» №5", "Иванов «Тест» №5"},
        {"utf8", "UTF8", "Ω 😀", "Ω 😀"},
        {"UTF8", "NONE", "Ω 😀", "Ω 😀"},
        {"NONE", "WIN1251", "Ω", "Ω"},
        {"WIN1251", "UTF8", "Иванов", "Иванов"},
        {"UTF8", "ASCII", "plain {\"a\":1}", "plain {\"a\":1}"},
        {"UTF8", "WIN1251", "", ""},
    };
    for (const StorableCase& testCase : cases) {
        // The text is first brought into the connection's set and the result brought back, so that
        // the table stays readable. Each Text must therefore fit its connection's set, or this
        // step would already put in a "?" of its own.
        const std::string given = FromUtf8(testCase.Text, testCase.Connection);
        EXPECT_EQ(ToUtf8(StorableText(given, testCase.Connection, testCase.Storage), testCase.Connection),
                  testCase.Stored)
            << testCase.Connection << " into " << testCase.Storage << ": " << testCase.Text;
    }
    // A UTF8 connection passes bytes unchecked: a stray byte would be refused as malformed.
    EXPECT_EQ(StorableText("a\xFF\xD0\x96", "UTF8", "WIN1251"), "a?\xD0\x96");
    // The storage set's name is checked even though plain ASCII would need no replacement.
    EXPECT_THROW(StorableText("a", "UTF8", "NO_SUCH_SET"), std::runtime_error);
}

TEST(CodePageTest, TheFirstCharacterASetLacksIsNamedAndNoneWhereItHasEvery)
{
    // A "?" that really stands in the text is not a missing character, so the answer cannot be
    // found by converting and looking for "?". Where several are missing the first counts: the
    // multiplication sign comes before the emoji.
    const struct {
        const char* Text;
        const char* CharacterSet;
        const char* Missing;
    } cases[] = {
        {"Аспирин №10 и Ω", "KOI8R", "№"}, {"Но-шпа 40мг×30 😀", "WIN1251", "×"}, {"Ёж ? №5", "WIN1251", ""},
        {"?", "KOI8R", ""},                {"Цена 10 €", "WIN1252", "Ц"},         {"😀 Ω", "UTF8", ""},
        {"😀", "NONE", ""},                {"plain ASCII", "KOI8R", ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(FirstCharacterNotIn(testCase.Text, testCase.CharacterSet), testCase.Missing)
            << testCase.Text << " in " << testCase.CharacterSet;
    }
}

TEST(CodePageTest, ByteTheCodePageDoesNotDefineBecomesQuestionMark)
{
    // WIN1251 leaves the byte 98 undefined. Only that byte is replaced; its neighbours stay.
    EXPECT_EQ(ToUtf8("a\x98z", "WIN1251"), "a?z");
}

TEST(CodePageTest, MalformedUtf8GivesEmptyText)
{
    // One bad sequence rejects everything: in the last entry the valid word before the cut-off
    // character is dropped too.
    const std::vector<std::string> malformed = {
        "abc\xC3",               // sequence cut off at the end
        "\xC3\x28",              // second byte is no continuation
        "\x80",                  // lone continuation byte
        "\xC0\xAF",              // overlong "/"
        "\xE0\x80\xAF",          // overlong, three bytes
        "\xED\xA0\x80",          // surrogate U+D800
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "\xF5\x80\x80\x80",      // lead byte never used
        "\xFF",                  // byte never used
        "Привет \xD0",           // valid text with a cut-off last character
    };
    for (const std::string& text : malformed) {
        EXPECT_EQ(FromUtf8(text, "WIN1251"), "") << ::testing::PrintToString(text);
        // With UTF8 as the target there is nothing to convert, yet the text is still checked and
        // refused.
        EXPECT_EQ(FromUtf8(text, "UTF8"), "") << ::testing::PrintToString(text);
    }
}

TEST(CodePageTest, Utf8CharacterSetsLeaveWellFormedTextAsItIs)
{
    // These are the code points on either side of the surrogates and the highest one of all, the
    // valid neighbours of two entries in the malformed list. A range check that is off by one
    // fails here.
    const std::string edges = "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF Привет";  // U+D7FF, U+E000, U+10FFFF
    EXPECT_EQ(FromUtf8(edges, "UTF8"), edges);
    EXPECT_EQ(FromUtf8(edges, "unicode_fss"), edges);
    EXPECT_EQ(ToUtf8(edges, "UTF8"), edges);
    // Unlike FromUtf8, this direction does not check UTF8 text, so a caller can receive malformed
    // bytes. ToWellFormedUtf8 is the function that replaces them.
    EXPECT_EQ(ToUtf8("\xC3", "UTF8"), "\xC3");  // from the database as it is
}

TEST(CodePageTest, NoneAndOctetsCopyEveryByte)
{
    // C3 28 is malformed as UTF-8, so this also shows that FromUtf8 skips its check for these
    // sets. The length of 4 keeps the NUL and what follows it.
    const std::string bytes("\xC3\x28\x00\xFF", 4);
    for (const char* characterSet : {"NONE", "OCTETS", "none"}) {
        EXPECT_EQ(ToUtf8(bytes, characterSet), bytes) << characterSet;
        EXPECT_EQ(FromUtf8(bytes, characterSet), bytes) << characterSet;
    }
}

TEST(CodePageTest, UnknownCharacterSetIsAnErrorNamingIt)
{
    // CP1251 is the name iconv uses for WIN1251; it is no alias here and must be refused.
    for (const char* characterSet : {"WIN9999", "", "CP1251"}) {
        try {
            ToUtf8("text", characterSet);
            // ADD_FAILURE records the failure without leaving the test, so the remaining names are
            // still tried.
            ADD_FAILURE() << "no error for '" << characterSet << "'";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("'" + std::string(characterSet) + "'"), std::string::npos)
                << error.what();
        }
        EXPECT_THROW(FromUtf8("text", characterSet), std::runtime_error) << characterSet;
    }
}

TEST(CodePageTest, TextLongerThanTheFirstGuessOfItsSizeConvertsWhole)
{
    // "№" is one byte in WIN1251 and three in UTF-8, more than the output first reserved.
    const std::string numberSigns(100'000, '\xB9');
    std::string expected;
    for (int index = 0; index < 100'000; ++index) {
        expected += "№";
    }
    const std::string utf8 = ToUtf8(numberSigns, "WIN1251");
    // 100,000 bytes must grow to 300,000, with no character lost or doubled where the output is
    // enlarged.
    EXPECT_EQ(utf8, expected);
    EXPECT_EQ(FromUtf8(utf8, "WIN1251"), numberSigns);
}

TEST(CodePageTest, PriceSizedTextRoundTrips)
{
    std::string line = "{\"id\":\"\xCF\xF0\xE8\xE2\xE5\xF2\",\"name\":\"\xC0\xF1\xEF\xE8\xF0\xE8\xED \xB9 5\"},";
    std::string text;
    while (text.size() < 250'000) {
        text += line;
    }
    const std::string utf8 = ToUtf8(text, "WIN1251");
    // The round trip alone would also pass if both directions copied the bytes unchanged; finding
    // the name in UTF-8 proves that a conversion took place.
    EXPECT_NE(utf8.find("\"Аспирин № 5\""), std::string::npos);
    EXPECT_EQ(FromUtf8(utf8, "WIN1251"), text);
}

// glibc's own conversion of a whole text, or nothing when it refuses any byte of it.
std::optional<std::string> IconvToUtf8(const char* iconvName, const std::string& text)
{
    // iconv_open takes the target set first and the source set second.
    iconv_t handle = iconv_open("UTF-8", iconvName);
    if (handle == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv does not know " << iconvName;
        return std::nullopt;
    }
    // Four bytes for each input byte are enough for the single-byte sets used here, as a UTF-8
    // character never takes more. A failure of iconv then means a refused byte and not a full
    // buffer.
    std::string output(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    // iconv moves both pointers and counts down both sizes as it works; a result of -1 means it
    // stopped before the end.
    const bool converted = iconv(handle, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(handle);
    if (!converted) {
        return std::nullopt;
    }
    // What is left of the reserve is cut off: for one "№" 4 bytes are reserved, 1 stays unused and
    // 3 remain.
    output.resize(output.size() - outLeft);
    return output;
}

TEST(CodePageTest, SingleByteCodePagesConvertEveryByteAsIconvDoes)
{
    const std::pair<const char*, const char*> characterSets[] = {
        {"ASCII", "ANSI_X3.4-1968"}, {"WIN1250", "CP1250"},   {"WIN1251", "CP1251"},       {"WIN1252", "CP1252"},
        {"WIN1253", "CP1253"},       {"WIN1257", "CP1257"},   {"KOI8R", "KOI8-R"},         {"KOI8U", "KOI8-U"},
        {"DOS437", "IBM437"},        {"DOS866", "IBM866"},    {"ISO8859_1", "ISO-8859-1"}, {"ISO8859_5", "ISO-8859-5"},
        {"ISO8859_7", "ISO-8859-7"}, {"TIS620", "TIS-620"},
    };
    for (const auto& [characterSet, iconvName] : characterSets) {
        SCOPED_TRACE(characterSet);
        // Every byte the code page defines, in one text; each byte it does not define alone.
        std::string defined;
        std::vector<char> undefined;
        // Zero is left out here; the round-trip cases cover a NUL inside a text.
        for (int value = 1; value < 256; ++value) {
            const std::string byte(1, static_cast<char>(value));
            if (IconvToUtf8(iconvName, byte)) {
                defined += byte;
            } else {
                undefined.push_back(byte[0]);
            }
        }
        const std::string text = "x" + defined + "y";
        // The right side is an optional: should iconv refuse the joined text, it is empty and
        // equals no string, so the comparison fails.
        EXPECT_EQ(ToUtf8(text, characterSet), IconvToUtf8(iconvName, text));
        for (char byte : undefined) {
            EXPECT_EQ(ToUtf8(std::string("a") + byte + "b", characterSet), "a?b")
                << "byte " << static_cast<int>(static_cast<unsigned char>(byte));
        }
    }
}

// Texts are converted eight bytes at a time where all eight are ASCII: a byte of two or three
// UTF-8 bytes, or one the code page does not define, converts wherever it stands.
TEST(CodePageTest, AByteAnywhereInALongTextConvertsAsIconvDoes)
{
    // In WIN1251 these are a letter of two UTF-8 bytes, the euro sign of three, an undefined byte,
    // and plain ASCII as a control.
    for (const char byte : {'\xc6', '\x88', '\x98', 'a'}) {
        // Lengths up to 24 give as many as three full blocks of eight and every size of remainder.
        // At length 12, for example, position 9 lies in the four bytes after the first block.
        for (std::size_t length = 1; length <= 24; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = byte;
                const std::string converted = IconvToUtf8("CP1251", std::string(1, byte)).value_or("?");
                EXPECT_EQ(ToUtf8(text, "WIN1251"), std::string(at, 'x') + converted + std::string(length - at - 1, 'x'))
                    << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << " at " << at << " of "
                    << length;
            }
        }
    }
}

TEST(CodePageTest, ThreadsConvertAtTheSameTime)
{
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector is never resized while they run, so no
    // lock is needed.
    std::vector<int> failures(4, 0);
    for (int thread = 0; thread < 4; ++thread) {
        // The thread's number is captured by value because the loop goes on changing it.
        threads.emplace_back([thread, &failures] {
            // Two threads share each set while the other two use a different one, so both the same
            // and different conversions overlap.
            const char* characterSet = thread % 2 == 0 ? "WIN1251" : "KOI8R";
            const std::string expected = thread % 2 == 0 ? "\xCF\xF0\xE8\xE2\xE5\xF2" : "\xF0\xD2\xC9\xD7\xC5\xD4";
            for (int round = 0; round < 500; ++round) {
                if (FromUtf8("Привет", characterSet) != expected || ToUtf8(expected, characterSet) != "Привет") {
                    ++failures[thread];
                }
            }
        });
    }
    // The counts are read only after all threads are joined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(CodePageTest, WellFormedUtf8ForTheMarketplaceReplacesEachBadByteOfPassingSets)
{
    // Bad bytes count singly: a surrogate of three bytes gives three "?", not one. The literal
    // before "B" is split because B is a hex digit and would extend the escape.
    const struct {
        const char* CharacterSet;
        std::string Text;
        std::string Utf8;
    } cases[] = {
        {"UTF8", "Привет", "Привет"},
        {"UTF8", "A\xC3(\xFF" "B", "A?(?B"},
        {"UTF8", "\xE2\x82", "??"},                    // cut off at the end
        {"UTF8", "\xED\xA0\x80", "???"},              // a surrogate
        {"UTF8", "\xC0\xAF", "??"},                    // overlong
        {"UNICODE_FSS", "x\x80", "x?"},
        {"NONE", "\xCF\xF0\xE8", "???"},
        {"OCTETS", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"WIN1251", "\xCF\xF0\xE8\xFF", "Прия"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ToWellFormedUtf8(testCase.Text, testCase.CharacterSet), testCase.Utf8) << testCase.CharacterSet;
    }
}

TEST(CodePageTest, Utf8PrefixNeverCutsInsideACharacter)
{
    const std::string text = "aЖ€😀b";  // one, two, three and four bytes
    // The byte length of the prefix for each number of characters: 1, then +2, +3, +4 and +1. The
    // seventh entry asks for six characters of five and gets the whole text.
    const std::size_t lengths[] = {0, 1, 3, 6, 10, 11, 11};
    for (std::size_t characters = 0; characters < std::size(lengths); ++characters) {
        EXPECT_EQ(Utf8Prefix(text, characters), text.substr(0, lengths[characters])) << characters;
    }
    EXPECT_EQ(Utf8Prefix("\xC3(\xFFz", 3), "\xC3(\xFF");  // a byte of no character counts as one
    EXPECT_EQ(Utf8Prefix(std::string(2000, 'x'), 1024).size(), 1024u);
    // After the 1000 letters, 24 lead bytes without continuation count as one character each.
    EXPECT_EQ(Utf8Prefix(std::string(1000, 'x') + std::string(100, '\xD0') , 1024).size(), 1024u);
}

TEST(CodePageTest, OnlySetsWhoseCharactersMayEndInABackslashAreNotJsonTransparent)
{
    // EUCJ_0208 has characters of several bytes and still passes, so being multi-byte does not
    // decide it.
    for (const char* characterSet : {"WIN1251", "KOI8R", "UTF8", "NONE", "EUCJ_0208", "GB_2312", "KSC_5601", "win1252"}) {
        EXPECT_TRUE(IsJsonTransparent(characterSet)) << characterSet;
    }
    for (const char* characterSet : {"SJIS_0208", "CP943C", "BIG_5", "GBK", "gb18030"}) {
        EXPECT_FALSE(IsJsonTransparent(characterSet)) << characterSet;
    }
    // Code that scans such text byte by byte for JSON escapes would take this 5C for the start of
    // one.
    EXPECT_EQ(FromUtf8("表", "SJIS_0208"), "\x95\x5C");  // the reason: its second byte is a backslash
}

}  // namespace
}  // namespace korvantis
