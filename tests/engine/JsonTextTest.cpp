// Every body sent is valid JSON whatever the database holds: escaped texts, the numbers of a
// status change, the identifiers that go in as they are, and hostile texts through a real
// price upload over WIN1251 and UTF8 connections.

#include "engine/EngineText.h"
#include "engine/JsonText.h"
#include "engine/MarketplaceRequest.h"
#include "engine/OrderStatusUpload.h"
#include "engine/PriceUpload.h"
#include "engine/StoreReference.h"
#include "platform/CodePage.h"
#include "platform/ProgramFolder.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::EngineDatabase;
using testing::ReadFile;
using testing::Win1251;

// Each code from 0 to 31 is checked twice: against the exact escape expected, and by parsing the
// escaped text back into the original. The first pins the spelling, the second shows that a JSON
// reader agrees.
TEST(JsonEscape, EveryCodeBelowBlankInsideATextIsEscapedAsJsonReadsIt)
{
    for (int code = 0; code < 0x20; ++code) {
        std::string expected;
        switch (code) {
        case '\b': expected = "\\b"; break;
        case '\f': expected = "\\f"; break;
        case '\n': expected = "\\n"; break;
        case '\r': expected = "\\r"; break;
        case '\t': expected = "\\t"; break;
        default: {
            char unicode[7];
            std::snprintf(unicode, sizeof unicode, "\\u%04x", code);
            expected = unicode;
        }
        }
        // The letters on both sides matter: JsonEscape trims blanks and codes below them from the
        // ends, so a bare control character would vanish instead of being escaped.
        const std::string text = "a" + std::string(1, static_cast<char>(code)) + "b";
        const std::string escaped = JsonEscape(text);
        EXPECT_EQ(escaped, "a" + expected + "b") << code;
        EXPECT_EQ(json::parse("\"" + escaped + "\"").get<std::string>(), text) << code;
    }
    // DEL is above the blank and passes unchanged. The literal is split because b is a hex digit
    // and would otherwise be read as part of the \x7f escape.
    EXPECT_EQ(JsonEscape("a\x7f" "b"), "a\x7f" "b");
    // Codes at the ends are trimmed together with the blanks, while the same codes between x and y
    // are kept and escaped.
    EXPECT_EQ(JsonEscape("\x1f\x01 x\x01\x1fy \x01"), "x\\u0001\\u001fy");
}

// Long texts are looked at eight bytes at a time: a character is found wherever it stands in
// such a word, and its neighbours in the code table, Cyrillic bytes and DEL pass as they are.
TEST(JsonEscape, ACharacterIsEscapedOrNotWhereverItStandsInALongText)
{
    // The first six entries must be escaped, the rest must not. Blank follows 0x1f, '!' and '#'
    // surround the quote, '[' and ']' surround the backslash, and 0xa2 and 0xdc are the quote and
    // backslash with the high bit set, which a word-wide comparison could confuse with them.
    const std::vector<std::pair<std::string, std::string>> characters = {
        {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
        {std::string(1, '\0'), "\\u0000"}, {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"},
        {"\x7f", "\x7f"}, {"\xd0", "\xd0"}, {"\xa2", "\xa2"}, {"\xdc", "\xdc"}};
    for (const auto& [character, escaped] : characters) {
        // Lengths up to 24 cover three whole words of eight and every shorter remainder, with the
        // character at each position: 300 texts per character.
        for (std::size_t length = 1; length <= 24; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text.replace(at, 1, character);
                // The leading '<' must survive, since AppendJsonEscaped adds to the body and does
                // not replace it. Unlike JsonEscape it does not trim: a blank in first or last
                // place is expected back.
                std::string body = "<";
                AppendJsonEscaped(body, text);
                EXPECT_EQ(body, "<" + std::string(at, 'x') + escaped + std::string(length - at - 1, 'x'))
                    << "code " << static_cast<int>(static_cast<unsigned char>(character[0])) << " at " << at
                    << " of " << length;
            }
        }
    }
    // Cyrillic UTF-8 and a code below blank in one word.
    std::string body;
    AppendJsonEscaped(body, "\xd0\x96\xd0\x01\xd0\x96\xd0\x96\xd0\x96");
    // The 0x01 is the fourth byte of the first eight. It is escaped although the 0xd0 before it
    // opens a two-byte character that never completes; that stray byte passes through as it is.
    EXPECT_EQ(body, "\xd0\x96\xd0\\u0001\xd0\x96\xd0\x96\xd0\x96");
}

// The price part is escaped and converted in one pass: it must be what escaping the text in
// its own set and converting the result gives, byte for byte, for every byte in every place.
TEST(JsonTextWriter, WritesWhatEscapingThenConvertingGives)
{
    std::vector<std::string> texts;
    std::string everyByte;
    for (int code = 0; code < 256; ++code) {
        everyByte += static_cast<char>(code);
    }
    texts.push_back(everyByte);
    std::uint32_t seed = 12345;
    for (std::size_t length = 0; length < 40; ++length) {
        std::string text;
        for (std::size_t index = 0; index < length; ++index) {
            seed = seed * 1103515245u + 12345u;
            // Mostly letters, now and then any byte: long plain runs with something in them.
            const int code = static_cast<int>((seed >> 16) & 0xFF);
            text += code % 4 == 0 ? static_cast<char>(code) : static_cast<char>('a' + code % 26);
        }
        texts.push_back(text);
    }
    texts.push_back("\xd0\x9f\xd1\x80\xd0\xb8 \"\\\xc3\x01 \xe2\x82\xac\xf0\x9f\x98\x80 \xed\xa0\x80");
    for (const char* characterSet : {"WIN1251", "KOI8R", "ISO8859_1", "DOS866", "WIN1252", "UTF8", "NONE"}) {
        const JsonTextWriter writer(characterSet);
        for (const std::string& text : texts) {
            std::string written(JsonTextWriter::Room(text.size()), '\0');
            written.resize(static_cast<std::size_t>(writer.Write(written.data(), text) - written.data()));
            std::string escaped;
            AppendJsonEscaped(escaped, text);
            EXPECT_EQ(written, ToWellFormedUtf8(escaped, characterSet))
                << characterSet << ", a text of " << text.size() << " bytes";
        }
    }
}

TEST(JsonEscape, TrimsAndEscapesInOnePass)
{
    const struct {
        std::string Text;
        std::string Escaped;
    } cases[] = {
        {"  plain  ", "plain"},
        {"\r\n\t name \r\n", "name"},
        {"a\r\nb", "a\\r\\nb"},
        {"back\\slash", "back\\\\slash"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"tab\there", "tab\\there"},
        {"bell\bform\f", "bell\\bform"},
        {std::string("one\x01two"), std::string("one\\u0001two")},
        {"\\\"", "\\\\\\\""},
        {"", ""},
        {Win1251(" Аспирин "), Win1251("Аспирин")},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(JsonEscape(testCase.Text), testCase.Escaped) << testCase.Text;
    }
    std::string appended = "x";
    AppendJsonEscaped(appended, " a\"b ");
    EXPECT_EQ(appended, "x a\\\"b ") << "appended as it is, untrimmed";
}

TEST(JsonNumbers, FollowJsonsNumberGrammar)
{
    // 299 digits, about 1e298: long, but still within a double's range, unlike the 401-digit
    // number among the refused ones.
    const std::string longest = "1" + std::string(298, '0');
    for (const std::string& number : std::vector<std::string>{"0", "-0", "7", "-12", "12.5", "0.05", "1e5", "1E+5", "2.5e-3", "100001",
                                     "1.7e308", "-1e-300", longest}) {
        EXPECT_TRUE(IsJsonNumber(number)) << number;
    }
    // Past a double's range JSON readers refuse the whole text ("number overflow"): found by fuzzing.
    for (const std::string& text : std::vector<std::string>{"", "-", "00123", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "1.e5", "1,5", " 1",
                                   "1 ", "0x1F", "INF", "NaN", "1..2", "--1", "1e5.5", "55e555", "-1e309", "1e-999",
                                   "1" + std::string(400, '0')}) {
        // Grammar alone is not enough: 55e555 and 1e-999 are well formed but lie outside a
        // double's range, too large and too small, and are refused as well.
        EXPECT_FALSE(IsJsonNumber(text)) << text;
    }
}

// What JSON allows is sent as written; what it does not gets the task error of any bad entry.
TEST(StatusBody, ItemNumbersAreSentOnlyWhereJsonAllowsThem)
{
    // Each case is one goods id and quantity. Where a piece is given, the numbers must reach the
    // body in their original spelling: 1e5 is not rewritten as 100000, and -0 keeps its sign.
    const struct {
        const char* Items;
        const char* Piece;  // nullptr: refused
    } cases[] = {
        {"100001=2", ",\"items\":[{\"id\":100001,\"quantity\":2}]"},
        {"-0=1", ",\"items\":[{\"id\":-0,\"quantity\":1}]"},
        {"5=1e5", ",\"items\":[{\"id\":5,\"quantity\":1e5}]"},
        {"5=0.5", ",\"items\":[{\"id\":5,\"quantity\":0.5}]"},
        {"00123=1", nullptr},
        {"5=1.", nullptr},
        {"5=.5", nullptr},
        {"+1=1", nullptr},
        {"5=1,5", nullptr},
        {"5=55e555", nullptr},
    };
    for (const auto& testCase : cases) {
        // The task's data is one key=value pair per line, separated by CR LF, with the items on
        // the last line.
        const std::string sendData = std::string("id=9\r\nstatus_id=2\r\nitems=") + testCase.Items;
        if (testCase.Piece == nullptr) {
            try {
                BuildStatusBody(sendData);
                ADD_FAILURE() << testCase.Items << " was sent";
            } catch (const std::runtime_error& error) {
                // The message quotes the entry as it was written. For '5=1,5' that is the whole
                // text, so the comma is taken as part of the quantity and does not start another
                // item.
                EXPECT_EQ(std::string(error.what()), std::string("items entry '") + testCase.Items +
                                                         "' is incorrect: expected goods id=quantity, both numbers");
            }
            // Refused cases stop here, because the search below must not be given a null Piece.
            continue;
        }
        const std::string body = BuildStatusBody(sendData);
        EXPECT_NE(body.find(testCase.Piece), std::string::npos) << body;
        // Finding the piece proves only that part; this checks that the body around it is valid
        // JSON too.
        EXPECT_TRUE(json::accept(body)) << body;
    }
}

TEST(JsonIdentifiers, OrdinaryOnesPassAndOthersAreRefusedNamingTheSetting)
{
    for (const char* identifier : {"9b2e4f71-3c5a-4d8e-a6b0-1e7f2c9d4a58", "store-1", "A_b.c:d/e~"}) {
        EXPECT_NO_THROW(CheckJsonIdentifier("KORVANTIS_STORE_UUID", identifier)) << identifier;
    }
    // Value is what the setting holds, Shown how the message prints it. Control codes and DEL
    // appear as \x with two capital hex digits, so a tab becomes \x09, while a quote, a backslash
    // or the byte E0 is printed unchanged.
    const struct {
        std::string Value;
        std::string Shown;
    } refused[] = {{"st\"ore", "st\"ore"},
                   {"st\\ore", "st\\ore"},
                   {"st\x01ore", "st\\x01ore"},
                   {"st\tore", "st\\x09ore"},
                   {"st\x7fore", "st\\x7Fore"},
                   {"st\xE0re", "st\xE0re"}};
    for (const auto& testCase : refused) {
        try {
            CheckJsonIdentifier("KORVANTIS_NETWORK_UUID", testCase.Value);
            ADD_FAILURE() << testCase.Shown << " was taken";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "KORVANTIS_NETWORK_UUID '" + testCase.Shown +
                          "' cannot stand in JSON as it is: expected printable ASCII without '\"' or '\\'");
        }
    }
}

TEST(MarketplaceText, ASetWhoseCharactersMayEndInABackslashIsRefusedNamingIt)
{
    // The test never opens this connection; the character set is taken from lc_ctype in its
    // parameter text.
    TIBDatabase sjis;
    sjis.SetParamsText("user_name=SYSDBA\r\nlc_ctype=SJIS_0208");
    EngineDatabase engine(sjis);
    try {
        // Even two plain ASCII characters are refused: the decision depends on the set, not on the
        // text at hand.
        ToMarketplaceText("{}");
        ADD_FAILURE() << "SJIS_0208 was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "The connection's character set SJIS_0208 cannot carry JSON: its two-byte "
                                             "characters may end in the byte of a backslash; expected UTF8 or a "
                                             "single-byte set");
    }
}

class JsonBodies : public testing::MarketplaceTest {};

TEST_F(JsonBodies, AStoreIdentifierThatNeedsEscapingIsRefusedByTheStoreRefAndThePriceUpload)
{
    database_.SetParam("KORVANTIS_PRICESSQL", "select * from V_KORVANTIS_PRICES where UPDATEDT > :updatedt");
    database_.SetParam("KORVANTIS_STORE_UUID", "store\"1");
    // EXPECT_THROW checks only the type, so the inner block reads the message first and then
    // throws again; without the rethrow the outer check would see no exception.
    EXPECT_THROW(
        {
            try {
                BuildStoreRef(*connection_);
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find("KORVANTIS_STORE_UUID 'store\"1' cannot stand in JSON"),
                          std::string::npos)
                    << error.what();
                throw;
            }
        },
        std::runtime_error);
    // The upload does not let the same error escape: it ends its task with -2 and the message as
    // the text. The count of zero below shows that nothing was sent before the check.
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(database_.Scalar("select ENDFLAG || '|' || ENDTEXT from I_ORDER_TASKS where ID = "
                               "(select max(ID) from I_ORDER_TASKS)"),
              "-2|KORVANTIS_STORE_UUID 'store\"1' cannot stand in JSON as it is: expected printable ASCII without "
              "'\"' or '\\'");
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
}

// A set that cannot carry JSON must fail the full upload before its DELETE: sent first, the
// DELETE emptied the store's prices and no part could follow.
TEST_F(JsonBodies, ASetThatCannotCarryJsonFailsTheFullUploadBeforeItsDelete)
{
    database_.SetParam("KORVANTIS_PRICESSQL", "select * from V_KORVANTIS_PRICES where UPDATEDT > :updatedt");
    database_.SetParam("KORVANTIS_STORE_UUID", "store-s");
    auto connection = database_.Connection("SJIS_0208");
    EngineDatabase engine(*connection);

    // The failure comes back as the task's end instead of an exception. BuildStoreRef is evaluated
    // first and must succeed on this connection, so the refusal comes from the upload itself.
    const TTaskEnd end = UploadAllPricesAfterDelete(*connection, BuildStoreRef(*connection), log_.Proc());

    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_NE(end.EndText.find("The connection's character set SJIS_0208 cannot carry JSON"), std::string::npos)
        << end.EndText;
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
}

// A price or stock whose text is no JSON number would break its part: the row stays out and
// is named, like a row without a price. Blanks around a number are JSON's own and pass.
TEST_F(JsonBodies, RowsWhosePriceOrStockIsNoNumberAreLeftOutAndNamed)
{
    database_.SetParam("KORVANTIS_STORE_UUID", "store-n");
    database_.SetParam("KORVANTIS_PRICESSQL",
                       "select part_id, '' as bcode_izg, 'n' as sname, price, realquant, '' as seria, '' as sizg, "
                       "timestamp '2024-01-01 00:00:00' as updatedt from (select 'P1' as part_id, "
                       "cast('12,50 ' as char(6)) as price, '1' as realquant from rdb$database union all "
                       "select 'P2', 'abc', '1' from rdb$database union all select 'P3', '1.', '1' from rdb$database "
                       "union all select 'P4', '5', '0x10' from rdb$database union all "
                       "select 'P5', '-0', '1e5' from rdb$database union all "
                       "select 'P6', '1e999', '1' from rdb$database) where timestamp '2024-01-01 00:00:00' > :updatedt");
    UploadPrices(*connection_, true, log_.Proc());
    const json stored = sandbox_.State()["stores"]["store-n"]["prices"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], "P1");
    EXPECT_EQ(stored[0]["price"], 12.5);
    EXPECT_EQ(stored[1]["id"], "P5");
    EXPECT_EQ(stored[1]["available_count"], 100000);
    EXPECT_EQ(log_.Lines.back(), Win1251("Пропущено строк без цены или остатка: 4 (part_id: P2, P3, P4, P6)"));
}

// One text given as an SQL expression, with the result expected for each connection set. Two
// results are needed because raw bytes mean different characters in WIN1251 and in UTF-8.
struct HostileText {
    const char* Name;
    const char* Sql;         // the price query's sname
    std::string Win1251;     // what the marketplace reads over a WIN1251 connection (UTF-8)
    std::string Utf8;        // ... and over a UTF8 connection
};

// Built byte by byte because it contains a zero, which would end a C string. The outer letters
// keep the codes away from the ends, where trimming could remove them.
std::string EveryCodeBelowBlank()
{
    std::string text = "a";
    for (int code = 0; code < 0x20; ++code) {
        text += static_cast<char>(code);
    }
    return text + "b";
}

// Yields the same text inside the database. The codes are spelled as ascii_char calls because the
// query travels as a zero-terminated text, which a real zero byte would cut short.
std::string EveryCodeBelowBlankSql()
{
    std::string sql = "'a'";
    for (int code = 0; code < 0x20; ++code) {
        sql += " || ascii_char(" + std::to_string(code) + ")";
    }
    return sql + " || 'b'";
}

// Kept at namespace scope because HostileText stores only a pointer, taken from it with c_str().
const std::string kEveryCodeSql = EveryCodeBelowBlankSql();

class HostileTexts : public testing::MarketplaceTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileTexts, ArriveAsValidJsonThroughAPriceUpload)
{
    // In the third case the bytes are 41 C3 28 FF 42. WIN1251 reads each as a character, giving
    // AГ(яB. In UTF-8, C3 needs a continuation byte and 28 is none, and FF is never valid, so
    // those two become question marks while '(' survives: A?(?B.
    const HostileText cases[] = {
        {"every code below blank", kEveryCodeSql.c_str(), EveryCodeBelowBlank(), EveryCodeBelowBlank()},
        {"quotes and backslashes", "'\"q\" \\ \\\" \\\\ \"'", "\"q\" \\ \\\" \\\\ \"", "\"q\" \\ \\\" \\\\ \""},
        {"bytes that are no UTF-8", "cast(x'41C328FF42' as varchar(5) character set octets)", "AГ(яB", "A?(?B"},
        {"0xFF", "cast(x'FFFF' as varchar(2) character set octets)", "яя", "??"},
    };
    auto connection = database_.Connection(GetParam());
    EngineDatabase engine(*connection);
    database_.SetParam("KORVANTIS_STORE_UUID", "store-h");
    database_.SetParam("KORVANTIS_PARTCOUNT", "500");
    for (const HostileText& testCase : cases) {
        // The sandbox and the part file are cleared for each case, so that a failed upload cannot
        // pass on what the previous case left behind.
        sandbox_.Reset();
        std::filesystem::remove(WorkFilePath("part001.json"));
        database_.SetParam("KORVANTIS_PRICESSQL",
                           (std::string("select 'P1' as part_id, '' as bcode_izg, ") + testCase.Sql +
                            " as sname, 1 as price, 2 as realquant, '' as seria, '' as sizg, "
                            "timestamp '2024-01-01 00:00:00' as updatedt from rdb$database "
                            "where timestamp '2024-01-01 00:00:00' > :updatedt")
                               .c_str());
        UploadPrices(*connection, true, log_.Proc());
        // The parameter is a C string, so it is wrapped in std::string to compare the text and not
        // the pointer.
        const std::string& expected = std::string(GetParam()) == "UTF8" ? testCase.Utf8 : testCase.Win1251;
        EXPECT_EQ(database_.Scalar("select ENDFLAG from I_ORDER_TASKS where ID = (select max(ID) from I_ORDER_TASKS)"),
                  "1")
            << testCase.Name;
        EXPECT_EQ(database_.Scalar("select ENDFLAG from KV$PROT where ID = (select max(ID) from KV$PROT)"), "1")
            << testCase.Name;
        // The name is checked at two points, in the part file on disk and in the marketplace's own
        // store, which tells a wrong body from a loss on the way. The parse throws if the file is
        // not valid JSON.
        const json part = json::parse(ReadFile(WorkFilePath("part001.json")));
        EXPECT_EQ(part["list"][0]["name"], expected) << testCase.Name;
        const json stored = sandbox_.State()["stores"]["store-h"]["prices"];
        ASSERT_EQ(stored.size(), 1u) << testCase.Name;
        EXPECT_EQ(stored[0]["name"], expected) << testCase.Name;
    }
}

// Runs the whole list of cases once for each connection set.
INSTANTIATE_TEST_SUITE_P(CharacterSets, HostileTexts, ::testing::Values("WIN1251", "UTF8"));

}  // namespace
}  // namespace korvantis
