// The network and point records: built from PARAMS or from the point memo, and filed.

#include "console/NetworkPointRecords.h"
#include "platform/ProgramFolder.h"
#include "tests/console/ConsoleTesting.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

namespace korvantis {
namespace {

using testing::EngineDatabase;
using testing::ReadFile;
using testing::TestDatabase;
using testing::Win1251;
using testing::WorkFiles;

// This and the next are the identifiers that a fresh TestDatabase holds in PARAMS: tests expect
// them in records without having stored them.
const std::string kNetworkId = "3f6b2c1e-8d4a-4e7b-9c2f-5a1d0e7b6c43";
const std::string kStoreId = "9b2e4f71-3c5a-4d8e-a6b0-1e7f2c9d4a58";

// The message of the error an action raises, "" when it raises none.
template <class Action>
std::string ErrorOf(Action&& action)
{
    // Turns a failure into a text that can be compared, so one expectation covers both that an
    // action fails and why. Anything not derived from std::exception passes through and fails the
    // test.
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Needs no form, so it does not build on ConsoleTest and clears the work folder itself. Leftover
// files would matter here, because an existing record file makes the next write of that name fail.
class Records : public ::testing::Test {
protected:
    Records() : connection_(database_.Connection()), engine_(*connection_) { testing::ClearWorkFolder(); }
    ~Records() override { testing::ClearWorkFolder(); }

    // The error text is in Windows-1251, so its Russian parts are converted before they are joined
    // to the path.
    std::string ExistingFileMessage(const std::string& fileName) const
    {
        return Win1251("Файл ") + (ExecutableFolder() / fileName).string() + Win1251(" уже существует");
    }

    // The order of these members matters: the connection comes from the database and the engine is
    // built on the connection. They are destroyed in reverse, so neither loses what it was built
    // on.
    TestDatabase database_;
    std::unique_ptr<TIBDatabase> connection_;
    EngineDatabase engine_;
};

TEST_F(Records, ThePointRecordFromParamsIsByteExactInUtf8AndFiledUnderTheStoreId)
{
    // Stored with a decimal comma, this must come out as the unquoted JSON number 56.85. The other
    // expected values are those the fresh database already holds.
    database_.SetParam("KORVANTIS_LATITUDE", "56,85");
    const std::string expected = "{\"list\":[{\r\n"
                                 "\"id\":\"" + kStoreId + "\",\r\n"
                                 "\"network_id\":\"" + kNetworkId + "\",\r\n"
                                 "\"region\":\"Свердловская область\",\r\n"
                                 "\"city\":\"Екатеринбург\",\r\n"
                                 "\"address\":\"ул. Малышева, д. 36\",\r\n"
                                 "\"brand\":\"Здоровье\",\r\n"
                                 "\"latitude\":56.85,\r\n"
                                 "\"longitude\":60.603492,\r\n"
                                 "\"phone\":\"+7 (343) 000-00-00\",\r\n"
                                 "\"email\":\"apteka@example.com\",\r\n"
                                 "\"schedule\":\"пн-пт 08:00-21:00, сб-вс 09:00-20:00\",\r\n"
                                 "\"ogrn\":\"1026600000009\",\r\n"
                                 "\"is_deleted\":false\r\n"
                                 "}]}";
    EXPECT_EQ(BuildPointJson(*connection_), expected);
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{"_point_" + kStoreId + ".json"});
    // The file must hold the same bytes as the returned text, including the CR LF line ends and
    // the UTF-8 encoding.
    EXPECT_EQ(ReadFile(WorkFilePath("_point_" + kStoreId + ".json")), expected);
}

TEST_F(Records, PointValuesAreTrimmedTextsEscapedAndOnlyTheFirstCommaOfANumberChanged)
{
    database_.SetParam("KORVANTIS_STORE_UUID", " \tstore-1 ");
    database_.SetParam("KORVANTIS_NETWORK_UUID", "  net-1  ");
    // Trimming takes off the outer spaces and the CR LF, and escaping then puts a backslash before
    // each quote and doubles the existing backslash.
    database_.SetParam("KORVANTIS_ADDRESS", Win1251("  ул. \"Новая\"\\5\r\n").c_str());
    // Changing only the first comma gives 56.8,5, which is still not a number. The message quotes
    // the trimmed value as stored, with both commas.
    database_.SetParam("KORVANTIS_LATITUDE", " 56,8,5 ");
    database_.SetParam("KORVANTIS_LONGITUDE", "60.6");
    // With its first comma as a point the latitude is still no number: refused before anything is written.
    EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }),
              "KORVANTIS_LATITUDE '56,8,5' is not a number: expected digits with at most one decimal point or comma");
    EXPECT_TRUE(WorkFiles().empty());
    // With a single comma the same path succeeds: trimmed and changed, the value is 56.8.
    database_.SetParam("KORVANTIS_LATITUDE", " 56,8 ");
    std::string record = BuildPointJson(*connection_);
    EXPECT_NE(record.find("\"id\":\"store-1\",\r\n\"network_id\":\"net-1\",\r\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\"address\":\"ул. \\\"Новая\\\"\\\\5\",\r\n"), std::string::npos) << record;
    EXPECT_NE(record.find("\"latitude\":56.8,\r\n\"longitude\":60.6,\r\n"), std::string::npos) << record;
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{"_point_store-1.json"});
}

TEST_F(Records, EveryPointValueIsRequiredAndTheFirstBlankOneInOrderIsNamed)
{
    // The order in which the values are tested, not the order of the record's members: the network
    // identifier comes before the store's here, while the record starts with the store's.
    const std::vector<std::string> keys = {
        "KORVANTIS_NETWORK_UUID", "KORVANTIS_STORE_UUID", "KORVANTIS_REGION",   "KORVANTIS_CITY",
        "KORVANTIS_ADDRESS",      "KORVANTIS_BRAND",      "KORVANTIS_LATITUDE", "KORVANTIS_LONGITUDE",
        "KORVANTIS_PHONE",        "KORVANTIS_EMAIL",      "KORVANTIS_SCHEDULE", "KORVANTIS_OGRN"};
    // Keeps the original values, since the loop below leaves every key blank.
    std::map<std::string, std::string> stored;
    for (const std::string& key : keys) {
        stored[key] = database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = '" + key + "'");
    }
    // Blanking one key and every key after it must name that key: it is tested before the rest.
    const char* blanks[] = {nullptr, "", "  \t "};
    // Counts from 11 down to 0. The comparison sees the value before the decrement, so the
    // unsigned index ends the loop without being used after it wraps around.
    for (std::size_t first = keys.size(); first-- > 0;) {
        database_.SetParam(keys[first], blanks[first % 3]);
        EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }), "No " + keys[first]);
    }
    EXPECT_TRUE(WorkFiles().empty());

    // The phone is required here although the memo template marks it optional.
    for (const std::string& key : keys) {
        // All values have to be back first, or the error would name the network identifier instead
        // of the phone.
        database_.SetParam(key, stored[key].c_str());
    }
    database_.SetParam("KORVANTIS_PHONE", " ");
    EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }), "No KORVANTIS_PHONE");
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(Records, TheNetworkRecordCarriesTheEscapedNameInUtf8)
{
    // Unlike the point record, this one stands on a single line and has a space after the colon of
    // each member.
    const std::string expected = "{\"list\":[{\"id\": \"" + kNetworkId + "\",\"name\": \"Аптеки «Здоровье»\"}]}";
    EXPECT_EQ(BuildNetworkJson(*connection_), expected);
    EXPECT_EQ(ReadFile(WorkFilePath("_network_" + kNetworkId + ".json")), expected);

    database_.SetParam("KORVANTIS_NETWORK_UUID", " net-2\t");
    // The line break inside the outer blanks is trimmed too, and quotes and backslash are escaped
    // as in a point's address.
    database_.SetParam("KORVANTIS_NETWORK_NAME", Win1251("  Сеть \"А\"\\Б\r\n ").c_str());
    EXPECT_EQ(BuildNetworkJson(*connection_), "{\"list\":[{\"id\": \"net-2\",\"name\": \"Сеть \\\"А\\\"\\\\Б\"}]}");
    // Another identifier gives another file, so both exist side by side. The names come sorted,
    // and the digit 3 sorts before the letter n.
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"_network_" + kNetworkId + ".json", "_network_net-2.json"}));
}

TEST_F(Records, TheNetworkIdentifierIsTestedBeforeTheName)
{
    database_.SetParam("KORVANTIS_NETWORK_UUID", "   ");
    // Both values are unusable at this point, so the message shows which of them is tested first.
    database_.SetParam("KORVANTIS_NETWORK_NAME", nullptr);
    EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }), "No KORVANTIS_NETWORK_UUID");
    database_.SetParam("KORVANTIS_NETWORK_UUID", "net-3");
    EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }), "No KORVANTIS_NETWORK_NAME");
    // A line break alone trims to nothing and counts as a missing name, just like the null above.
    database_.SetParam("KORVANTIS_NETWORK_NAME", "\r\n");
    EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }), "No KORVANTIS_NETWORK_NAME");
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(Records, ARecordFileIsNeverReplaced)
{
    BuildNetworkJson(*connection_);
    BuildPointJson(*connection_);
    const std::string networkFile = "_network_" + kNetworkId + ".json";
    const std::string pointFile = "_point_" + kStoreId + ".json";
    // Changed after the first files were written, so that a replaced file would be recognisable by
    // the word Other.
    database_.SetParam("KORVANTIS_NETWORK_NAME", "Other");
    database_.SetParam("KORVANTIS_CITY", "Other");
    EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }), ExistingFileMessage(networkFile));
    EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }), ExistingFileMessage(pointFile));
    // The error alone would not prove that the file survived, so its contents are checked as well.
    EXPECT_EQ(ReadFile(WorkFilePath(networkFile)).find("Other"), std::string::npos);
    EXPECT_EQ(ReadFile(WorkFilePath(pointFile)).find("Other"), std::string::npos);

    // "Create Network" and "post network" share the file name of one identifier.
    EXPECT_EQ(ErrorOf([&] { CreateNetworkFile(kNetworkId, "Name"); }), ExistingFileMessage(networkFile));
    // The memo's file name joins both identifiers, network first: _point_n_p.json. The records
    // from PARAMS use the store identifier alone.
    std::vector<std::string> memo = {"id=p", "network_id=n"};
    CreatePointFile(memo);
    EXPECT_EQ(ErrorOf([&] { CreatePointFile(memo); }), ExistingFileMessage("_point_n_p.json"));
}

// Identifiers that become part of a record file name must not lead out of the folder.
TEST_F(Records, IdentifiersThatCouldLeaveTheFolderAreRefusedBeforeAnythingIsWritten)
{
    // Separators of both kinds, the two directory names and an absolute path. Each pass ends with
    // an empty folder, so the next one starts without leftovers.
    for (const std::string identifier : {"../escape", "a/b", "a\\b", ".", "..", "/tmp/x"}) {
        SCOPED_TRACE(identifier);
        database_.SetParam("KORVANTIS_NETWORK_UUID", identifier.c_str());
        database_.SetParam("KORVANTIS_STORE_UUID", identifier.c_str());
        EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }),
                  "KORVANTIS_NETWORK_UUID '" + identifier +
                      "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
        // The network identifier is equally bad here, yet the store's is named, because only the
        // store's goes into this file name. The backslash case also shows the order: the file name
        // test on the store comes before the JSON test on the network.
        EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }),
                  "KORVANTIS_STORE_UUID '" + identifier +
                      "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
        // Both memo identifiers are part of the file name, so each is tried with the other one
        // valid.
        EXPECT_EQ(ErrorOf([&] { CreatePointFile({"id=p", "network_id=" + identifier}); }),
                  "network_id '" + identifier +
                      "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
        EXPECT_EQ(ErrorOf([&] { CreatePointFile({"id=" + identifier, "network_id=n"}); }),
                  "id '" + identifier + "' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
        // Only the refusal matters here, not its wording.
        EXPECT_NE(ErrorOf([&] { CreateNetworkFile(identifier, "Name"); }), "");
        EXPECT_TRUE(WorkFiles().empty());
    }
    // Dots inside an identifier are harmless and pass.
    CreatePointFile({"id=a.b", "network_id=..x"});
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{"_point_..x_a.b.json"});
}

// Identifiers go into the records as they are, so one that JSON would need escaped is refused.
TEST_F(Records, IdentifiersThatJsonWouldNeedEscapedAreRefusedBeforeAnythingIsWritten)
{
    const std::string expected = "' cannot stand in JSON as it is: expected printable ASCII without '\"' or '\\'";
    // Value is what gets stored and Shown is how the message prints it: a control byte appears as
    // the four characters \x01. The literal is split before the b because a hexadecimal escape
    // takes every hex digit that follows, and \x01b would be one different character.
    const struct {
        std::string Value;
        std::string Shown;
    } cases[] = {{"a\"b", "a\"b"}, {"a\x01" "b", "a\\x01b"}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Shown);
        database_.SetParam("KORVANTIS_NETWORK_UUID", testCase.Value.c_str());
        // The previous pass left a bad store identifier behind. It is put right first, so that
        // only the network identifier can cause the next two errors.
        database_.SetParam("KORVANTIS_STORE_UUID", kStoreId.c_str());
        EXPECT_EQ(ErrorOf([&] { BuildNetworkJson(*connection_); }),
                  "KORVANTIS_NETWORK_UUID '" + testCase.Shown + expected);
        EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }), "KORVANTIS_NETWORK_UUID '" + testCase.Shown + expected);
        // The roles are swapped: with a valid network identifier, the point record gets as far as
        // refusing the store's.
        database_.SetParam("KORVANTIS_NETWORK_UUID", kNetworkId.c_str());
        database_.SetParam("KORVANTIS_STORE_UUID", testCase.Value.c_str());
        EXPECT_EQ(ErrorOf([&] { BuildPointJson(*connection_); }), "KORVANTIS_STORE_UUID '" + testCase.Shown + expected);
        EXPECT_EQ(ErrorOf([&] { CreatePointFile({"id=p", "network_id=" + testCase.Value}); }),
                  "network_id '" + testCase.Shown + expected);
        EXPECT_EQ(ErrorOf([&] { CreatePointFile({"id=" + testCase.Value, "network_id=n"}); }),
                  "id '" + testCase.Shown + expected);
        EXPECT_TRUE(WorkFiles().empty());
    }
}

TEST(PointMemo, AValueIsFoundByItsKeyInAnyCaseAndTakenAsItStands)
{
    // The first line has no equals sign and is skipped, as are the template's descriptions. ID
    // matches id in any case and wins over the later id=second, and its value keeps its blanks.
    // Network_Id splits at the first equals sign, leaving n=1.
    const std::vector<std::string> lines = {
        "  - *id: <string> # ид аптеки", "ID= p 1 ", "id=second", "Network_Id=n=1", "no equals sign",
        "city =spaced key", "=empty key", "phone",
    };
    // Keys are not trimmed: city finds nothing, while the key with a trailing space does. A key
    // without a line, or on a line without an equals sign, gives an empty text, so callers cannot
    // tell a missing value from an empty one.
    const struct {
        const char* Key;
        const char* Value;
    } cases[] = {{"id", " p 1 "}, {"network_id", "n=1"}, {"city", ""},  {"city ", "spaced key"},
                 {"", "empty key"}, {"phone", ""},       {"email", ""}, {"no equals sign", ""}};
    for (const auto& testCase : cases) {
        EXPECT_EQ(PointMemoValue(lines, testCase.Key), testCase.Value) << testCase.Key;
    }
}

TEST_F(Records, APointFromTheMemoTakesTheValuesAsTypedAndLeavesMissingOnesEmpty)
{
    // Keys appear in mixed case, there is no phone line, and the Russian values are in
    // Windows-1251 as the memo path expects.
    const std::vector<std::string> memo = {
        "ID=p-1",        "NETWORK_ID=n-1", "Region=" + Win1251("Тверская"), "CITY=" + Win1251(" Тверь "), "address=a\\b",
        "brand=B",       "LATITUDE=56,85", "longitude=35.9",                "EMAIL=e@x",    "schedule=24/7",
        "ogrn=1",        "Is_Deleted=true",
    };
    std::filesystem::path file = CreatePointFile(memo);
    EXPECT_EQ(file, WorkFilePath("_point_n-1_p-1.json"));
    // Only the encoding changes on this path. The blanks around the city, the single backslash and
    // the comma in 56,85 stay as typed, where BuildPointJson would trim, escape and convert them.
    // The missing phone becomes an empty text, not an error.
    EXPECT_EQ(ReadFile(file), "{\"list\":[{\r\n\"id\":\"p-1\",\r\n\"network_id\":\"n-1\",\r\n\"region\":\"Тверская\",\r\n"
                              "\"city\":\" Тверь \",\r\n\"address\":\"a\\b\",\r\n\"brand\":\"B\",\r\n"
                              "\"latitude\":56,85,\r\n\"longitude\":35.9,\r\n\"phone\":\"\",\r\n\"email\":\"e@x\",\r\n"
                              "\"schedule\":\"24/7\",\r\n\"ogrn\":\"1\",\r\n\"is_deleted\":true\r\n}]}");
}

TEST_F(Records, TheMemoTemplateDescribesEachMemberAndMakesAValidRecord)
{
    // Two lines for each member: a description, then a line with the key and its suggested value.
    const std::vector<std::string> lines = PointTemplateLines();
    const struct {
        const char* Key;
        bool Required;
        const char* Type;
        const char* Description;
    } members[] = {
        {"id", true, "string", "ид аптеки"},
        {"network_id", true, "string", "ид аптечной сети"},
        {"region", true, "string", "название региона аптеки (субъект РФ)"},
        {"city", true, "string", "название города аптеки"},
        {"address", true, "string", "адрес аптеки в городе"},
        {"brand", true, "string",
         "название бренда аптеки (то что написано на вывеске, чтобы покупатель смог найти аптеку на улице)"},
        {"latitude", false, "double", "широта"},
        {"longitude", false, "double", "долгота"},
        {"phone", false, "string", "телефон"},
        {"email", false, "string", "адрес электронной почты аптеки для уведомлений "},
        {"schedule", false, "string", "график работы"},
        {"ogrn", false, "string", "ОГРН аптеки"},
        {"is_deleted", true, "boolean", "отметка об удалении"},
    };
    // 13 members make 26 lines. The loop below indexes by that count, so a wrong size has to end
    // the test here.
    ASSERT_EQ(lines.size(), 2 * std::size(members));
    for (std::size_t i = 0; i < std::size(members); ++i) {
        const auto& member = members[i];
        // Only the first member carries the list dash; the others are indented by four spaces to
        // line up with it. A star marks a required member.
        EXPECT_EQ(lines[2 * i], std::string(i == 0 ? "  - " : "    ") + (member.Required ? "*" : "") + member.Key +
                                    ": <" + member.Type + "> # " + member.Description);
        // The suggested value itself is left open here, apart from the last line checked below.
        EXPECT_TRUE(lines[2 * i + 1].starts_with(std::string(member.Key) + "=")) << lines[2 * i + 1];
    }
    EXPECT_EQ(lines.back(), "is_deleted=false");

    std::vector<std::string> memo;
    for (const std::string& line : lines) {
        // The template comes in UTF-8 but the memo is read as Windows-1251, so the lines are
        // converted before they go back in.
        memo.push_back(Win1251(line));
    }
    // The whole template goes in, descriptions included: they contain no equals sign and so supply
    // no value. Parsing throws on malformed JSON, which would fail the test.
    nlohmann::json record = nlohmann::json::parse(ReadFile(CreatePointFile(memo)));
    ASSERT_EQ(record["list"].size(), 1u);
    const nlohmann::json& point = record["list"][0];
    EXPECT_EQ(point.size(), std::size(members));
    // The suggested coordinates have to be valid JSON numbers as they stand, since the memo path
    // does not convert a decimal comma.
    EXPECT_TRUE(point["latitude"].is_number());
    EXPECT_TRUE(point["longitude"].is_number());
    EXPECT_EQ(point["is_deleted"], false);
    EXPECT_EQ(point["region"], "Свердловская область");
}

}  // namespace
}  // namespace korvantis
