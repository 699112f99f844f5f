// The price upload and the store reference against the reference database and the sandbox.

#include "engine/Delivery.h"
#include "engine/MarketplaceRequest.h"
#include "engine/PriceUpload.h"
#include "engine/PriceUploadState.h"
#include "engine/StoreReference.h"
#include "platform/ProgramFolder.h"
#include "platform/StopRequest.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::LogCollector;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

// The constructor stores this as the store parameter and StorePrices looks the sandbox up by it,
// so both sides of a check name the same store.
const char* kStoreId = "store-7";
// The comparison with :updatedt is strict, so a row changed exactly at the bound stays out. The
// order by ORD decides which rows share a part; tests that name the goods or the bodies of a part
// depend on it.
const char* kPricesSql =
    "select part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt from T_PRICES "
    "where updatedt > :updatedt order by ORD";

// Pads to three digits for numbers from 1 to 99: 7 gives part007.json and 12 gives part012.json.
std::filesystem::path PartFile(int number)
{
    return WorkFilePath("part" + std::string(number < 10 ? "00" : "0") + std::to_string(number) + ".json");
}

// GoogleTest builds a new fixture object for each test, so the constructor's table, parameters and
// file clean-up come before every test body. Tests change single parameters from that baseline.
// The work folder outlives the fixture, which is why part files are removed at the start.
class PriceUpload : public testing::MarketplaceTest {
protected:
    PriceUpload()
    {
        // No column is declared not null, which lets tests store rows with a missing price, stock,
        // barcode, series or maker.
        database_.Execute(
            "create table T_PRICES (ORD integer, part_id varchar(40), bcode_izg varchar(40), sname varchar(200), "
            "price numeric(15,2), realquant numeric(15,3), seria varchar(40), sizg varchar(100), updatedt timestamp)");
        database_.SetParam("KORVANTIS_PRICESSQL", kPricesSql);
        database_.SetParam("KORVANTIS_STORE_UUID", kStoreId);
        database_.SetParam("KORVANTIS_PARTCOUNT", "3");
        // Leftover files would break the checks that a part file does not exist. remove_all also
        // takes away a folder of that name, which one test creates on purpose, and does nothing
        // when the path is absent.
        for (int number = 1; number <= 9; ++number) {
            std::filesystem::remove_all(PartFile(number));
        }
    }

    // Rows 1..count, changed at 2024-03-0<n> 10:00:00 for row n (days wrap past the 28th).
    void AddRows(int count)
    {
        // Row 7 becomes P7, barcode 460000000007, price 7.5, stock 7, changed on 2024-03-07. Row
        // 28 falls on the 28th and row 29 on the 1st again, so beyond 28 rows the newest change
        // time no longer belongs to the last row.
        for (int row = 1; row <= count; ++row) {
            std::string n = std::to_string(row);
            std::string day = std::to_string(1 + (row - 1) % 28);
            database_.Execute("insert into T_PRICES values (" + n + ", 'P" + n + "', '46000000000" + n +
                              "', 'Goods " + n + "', " + n + ".5, " + n + ", 'S" + n + "', 'Maker', '2024-03-" +
                              (day.size() == 1 ? "0" + day : day) + " 10:00:00')");
        }
    }

    // The newest task row as "TASK_TYPE|STATUS|ENDFLAG|ENDTEXT".
    std::string LastTask()
    {
        // In SQL a null operand makes the whole concatenation null, so the two columns that may
        // still be null are replaced by a visible marker. A result ending in a bare bar, as in
        // "POSTPRICES|1|1|", therefore means an empty ENDTEXT and not a null one.
        return database_.Scalar("select TASK_TYPE || '|' || STATUS || '|' || coalesce(ENDFLAG, '<null>') || '|' || "
                                "coalesce(ENDTEXT, '<null>') from I_ORDER_TASKS where ID = "
                                "(select max(ID) from I_ORDER_TASKS where ID > 0)");
    }

    // The upload mark as stored text. A mark that was never set reads as '<null>', which is what
    // tests expect after a failed first run.
    std::string Mark()
    {
        return database_.Scalar("select coalesce(PARAM_VALUE, '<null>') from PARAMS where PARAM_ID = 'KORVANTIS_WB_UPDATEDT'");
    }

    // Asks the sandbox anew on each call and returns a copy, so a test that checks several items
    // takes one snapshot into a local first.
    json StorePrices() { return sandbox_.State()["stores"][kStoreId]["prices"]; }

};

// Seven rows cut at three give parts of 3, 3 and 1, which covers both a full part and a shorter
// last one.
TEST_F(PriceUpload, SevenRowsInPartsOfThreeGiveThreePostsAndThreeFiles)
{
    AddRows(7);
    UploadPrices(*connection_, true, log_.Proc());

    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");
    // A clean run logs one block per part and nothing else, so the line count doubles as the
    // number of posts.
    ASSERT_EQ(log_.Lines.size(), 3u);
    for (const std::string& block : log_.Lines) {
        EXPECT_TRUE(block.starts_with("--\r\n{") && block.ends_with("}\r\n--")) << block;
    }
    std::vector<std::size_t> itemsPerPart;
    for (int number = 1; number <= 3; ++number) {
        ASSERT_TRUE(std::filesystem::exists(PartFile(number))) << number;
        json part = json::parse(ReadFile(PartFile(number)));
        EXPECT_EQ(part["store_id"], kStoreId);
        itemsPerPart.push_back(part["list"].size());
    }
    EXPECT_EQ(itemsPerPart, (std::vector<std::size_t>{3, 3, 1}));
    // This holds because the constructor cleared the part files; a file left by a longer run would
    // otherwise be found here.
    EXPECT_FALSE(std::filesystem::exists(PartFile(4)));
    EXPECT_EQ(StorePrices().size(), 7u);
    // The journal rows are tied to the newest task, so the count covers this run's price requests
    // that ended with flag 1.
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where CMD = '/exch/v4/prices' and ENDFLAG = 1 and "
                               "TASK_ID = (select max(ID) from I_ORDER_TASKS)"),
              "3");
}

// Six is an exact multiple of the part size. After the second full part no row is left, and the
// end of the list must not produce an empty third part.
TEST_F(PriceUpload, SixRowsGiveExactlyTwoPosts)
{
    AddRows(6);
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(log_.Lines.size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(PartFile(2)));
    EXPECT_FALSE(std::filesystem::exists(PartFile(3)));
    EXPECT_EQ(StorePrices().size(), 6u);
}

// With seven rows a part size of 500 gives one post and a size of 1 gives seven. The values 0, -3
// and 501 lie just or well outside the range and must behave like 500, hence one post each.
TEST_F(PriceUpload, PartSizesOutsideOneToFiveHundredBecomeFiveHundred)
{
    AddRows(7);
    const struct {
        const char* PartCount;
        std::size_t Posts;
    } cases[] = {{"0", 1}, {"-3", 1}, {"501", 1}, {"500", 1}, {"1", 7}};
    for (const auto& testCase : cases) {
        // The collector keeps its lines across runs of one test, so it is emptied to count this
        // run's posts alone.
        log_.Lines.clear();
        database_.SetParam("KORVANTIS_PARTCOUNT", testCase.PartCount);
        // A full run ignores the mark, so all seven rows go out again in each case. A partial run
        // would see little after the first case had moved the mark.
        UploadPrices(*connection_, true, log_.Proc());
        EXPECT_EQ(log_.Lines.size(), testCase.Posts) << testCase.PartCount;
        EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|") << testCase.PartCount;
    }
}

// An empty list is a success and not an error: the task closes with flag 1, and neither a file nor
// a request is produced.
TEST_F(PriceUpload, NoRowsSendNothingAndFinishTheTask)
{
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    EXPECT_TRUE(log_.Lines.empty());
    EXPECT_FALSE(std::filesystem::exists(PartFile(1)));
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
    // A full run starts from the zero date-time, and with no row to raise it, that value is what
    // gets stored as the mark.
    EXPECT_EQ(Mark(), "1899-12-30 00:00:00");
}

// Compares the whole body as text instead of parsing it, so spacing, number format, escapes and
// the line break between items are all fixed by this test.
TEST_F(PriceUpload, TheBodyIsByteExactInUtf8)
{
    // The row is stored in Windows-1251 and must leave as UTF-8. The outer spaces of barcode, name
    // and series are cut, while the quote, backslash, tab and line break inside the values survive
    // as JSON escapes.
    database_.Execute("insert into T_PRICES values (1, 'A-1', ' 4601234567890 ', '" +
                      Win1251("  Аспирин \"Кардио\" 100мг\\таб.\r\nновинка ") +
                      "', 1234.5, 10, ' S-01 ', '" + Win1251("Байер\tАГ") + "', '2024-03-05 14:07:09.5')");
    // Null barcode, series and maker must come out as empty strings, with the barcode list still
    // holding one element. The zero price is sent as 0.00; zero is a value, unlike null.
    database_.Execute("insert into T_PRICES (ORD, part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt) "
                      "values (2, 'B-2', null, 'x', 0, 0.5, null, null, '2024-03-01 00:00:00')");
    UploadPrices(*connection_, true, log_.Proc());

    // Numbers keep the scale of their columns: 1234.5 in numeric(15,2) becomes 1234.50, and 10 in
    // numeric(15,3) becomes 10.000. Items are joined by a comma and a line break, with nothing
    // after the last one.
    std::string expected =
        "{\"store_id\": \"store-7\",\"list\": ["
        "{\"id\": \"A-1\",\"barcodes\": [\"4601234567890\"],\"protek\": [],\"katren\": [],\"egk\": [],"
        "\"name\": \"Аспирин \\\"Кардио\\\" 100мг\\\\таб.\\r\\nновинка\",\"price\": 1234.50,"
        "\"available_count\": 10.000,\"series\": \"S-01\",\"brand_name\": \"Байер\\tАГ\"},\r\n"
        "{\"id\": \"B-2\",\"barcodes\": [\"\"],\"protek\": [],\"katren\": [],\"egk\": [],"
        "\"name\": \"x\",\"price\": 0.00,\"available_count\": 0.500,\"series\": \"\",\"brand_name\": \"\"}]}";
    // The request and the part file are held against the same text, so the file can be relied on
    // as a record of what was sent.
    EXPECT_EQ(sandbox_.LastRequest()["body"], expected);
    EXPECT_EQ(ReadFile(PartFile(1)), expected);
    // The row changed at 14:07:09.5; the mark is kept in whole seconds, with the fraction dropped.
    EXPECT_EQ(Mark(), "2024-03-05 14:07:09");
    EXPECT_EQ(StorePrices().size(), 2u);
}

// The query returns price and stock as text, so the comma reaches the upload as it stands instead
// of being formatted from a numeric column. '2,5' becomes 2.5 without padding, since the text
// carries its own digits.
TEST_F(PriceUpload, ADecimalCommaInARenderedNumberIsSentAsAPoint)
{
    // The where clause is true for any bound date; it is there so that the statement has the
    // :updatedt parameter the upload binds.
    database_.SetParam("KORVANTIS_PRICESSQL",
                       "select 'P1' as part_id, '' as bcode_izg, 'n' as sname, '1234,50' as price, "
                       "'2,5' as realquant, '' as seria, '' as sizg, cast(null as timestamp) as updatedt "
                       "from rdb$database where cast(:updatedt as timestamp) is not null");
    UploadPrices(*connection_, true, log_.Proc());
    std::string body = sandbox_.LastRequest()["body"];
    EXPECT_NE(body.find("\"price\": 1234.50,\"available_count\": 2.5,"), std::string::npos) << body;
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    EXPECT_EQ(Mark(), "1899-12-30 00:00:00") << "a null change time leaves the newest change alone";
}

// Each case spoils one parameter and expects the failure in the task row, in the log and nowhere
// else: no exception, no request and no moved mark.
TEST_F(PriceUpload, EveryFailureEndsTheTaskWithItsMessageAndLeavesTheMark)
{
    AddRows(2);
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");
    const struct {
        const char* Name;
        const char* Key;
        const char* Value;
        const char* Message;
    } cases[] = {
        {"blank price query", "KORVANTIS_PRICESSQL", "   ", "No KORVANTIS_PRICESSQL"},
        {"blank store", "KORVANTIS_STORE_UUID", " ", "No KORVANTIS_STORE_UUID"},
        {"price query with an error", "KORVANTIS_PRICESSQL", "select * from NO_SUCH_PRICES where x > :updatedt",
         "NO_SUCH_PRICES"},
        {"price query without updatedt", "KORVANTIS_PRICESSQL", "select * from T_PRICES", "updatedt"},
        {"price query without sizg", "KORVANTIS_PRICESSQL",
         "select part_id, bcode_izg, sname, price, realquant, seria, updatedt from T_PRICES where updatedt > :updatedt",
         "sizg"},
        {"mark that does not cast", "KORVANTIS_WB_UPDATEDT", "not a date", "conversion error"},
        {"part size that is not a number", "KORVANTIS_PARTCOUNT", "three", "'three' is not a valid integer value"},
        {"part size missing", "KORVANTIS_PARTCOUNT", nullptr, "'' is not a valid integer value"},
        {"price query that updates", "KORVANTIS_PRICESSQL",
         "update T_PRICES set sname = 'written' where ORD = 1 and cast(:updatedt as timestamp) is not null "
         "returning part_id, bcode_izg, sname, price, realquant, seria, sizg, updatedt",
         "is not a select statement; the price query must be a select, and it was not run"},
        {"price query that deletes", "KORVANTIS_PRICESSQL",
         "delete from T_PRICES where cast(:updatedt as timestamp) is not null", "is not a select statement"},
    };
    for (const auto& testCase : cases) {
        // All four parameters are put back before one is spoiled. Without this, the fault of an
        // earlier case would still be in force and could produce the failure instead of the one
        // under test.
        database_.SetParam("KORVANTIS_PRICESSQL", kPricesSql);
        database_.SetParam("KORVANTIS_STORE_UUID", kStoreId);
        database_.SetParam("KORVANTIS_PARTCOUNT", "3");
        database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");
        database_.SetParam(testCase.Key, testCase.Value);
        // Read after the case's own value is in place, because one case spoils the mark itself:
        // there "not a date" must still be stored afterwards.
        std::string markBefore = Mark();
        log_.Lines.clear();
        // Callers learn of a failure through the task's end and not through an exception, so even
        // a broken query must return normally.
        EXPECT_NO_THROW(UploadPrices(*connection_, false, log_.Proc())) << testCase.Name;
        std::string task = LastTask();
        EXPECT_TRUE(task.starts_with("POSTPRICES|1|-2|")) << testCase.Name << ": " << task;
        EXPECT_NE(task.find(testCase.Message), std::string::npos) << testCase.Name << ": " << task;
        EXPECT_EQ(Mark(), markBefore) << testCase.Name;
        ASSERT_EQ(log_.Lines.size(), 1u) << testCase.Name;
        EXPECT_TRUE(log_.Lines[0].starts_with(Win1251("ОШИБКА: POSTPRICES ("))) << log_.Lines[0];
        // The prefix is cut off the task row to leave its ENDTEXT, and the log line must end with
        // exactly that text. The log and the task row thus tell the same story.
        EXPECT_TRUE(log_.Lines[0].ends_with("): " + task.substr(std::string("POSTPRICES|1|-2|").size())))
            << log_.Lines[0];
    }
    // Checked once after the loop: in none of the cases did a request go out, so the parameters
    // and the query are checked before the first part is sent.
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
    // Both rows must still be there unchanged. Had the update run, the count would be 1; had the
    // delete run, it would be 0.
    EXPECT_EQ(database_.Scalar("select count(*) from T_PRICES where sname <> 'written'"), "2")
        << "a price query that is no select never runs";
}

// These answers say nothing about the content of one part, so going on to the next would be
// pointless. The run ends with flag -2 and the unmoved mark makes the next run pick up the same
// rows.
TEST_F(PriceUpload, AMarketplaceThatDoesNotTakeAPartStopsTheRunAndKeepsTheMark)
{
    AddRows(7);
    // "Not now" is sent again up to six times in all; any other answer stands at once.
    const struct {
        const char* Name;
        // Holds just the kind of fault; the loop adds the path and the repetition, which are the
        // same for all cases.
        json Fault;
        // For answers that are final at once the text ends in a semicolon, which proves that no
        // "after N attempts" follows the status.
        const char* Outcome;
        int Attempts;
    } cases[] = {
        {"no answer", {{"drop", true}}, "no answer (Empty reply from server) after 6 attempts", 6},
        {"408", {{"status", 408}}, "ResultCode=408 (Unknown) after 6 attempts", 6},
        {"429", {{"status", 429}, {"headers", {{"Retry-After", "0"}}}},
         "ResultCode=429 (Too Many Requests) after 6 attempts", 6},
        {"500", {{"status", 500}}, "ResultCode=500 (Internal Server Error) after 6 attempts", 6},
        {"502", {{"status", 502}}, "ResultCode=502 (Bad Gateway) after 6 attempts", 6},
        {"503", {{"status", 503}}, "ResultCode=503 (Service Unavailable) after 6 attempts", 6},
        {"504", {{"status", 504}}, "ResultCode=504 (Gateway Timeout) after 6 attempts", 6},
        {"302", {{"status", 302}}, "ResultCode=302 (Found);", 1},
        {"401", {{"status", 401}}, "ResultCode=401 (Unauthorized);", 1},
        {"403", {{"status", 403}}, "ResultCode=403 (Forbidden);", 1},
        {"404", {{"status", 404}}, "ResultCode=404 (Not Found);", 1},
        {"413: every part would meet it", {{"status", 413}}, "ResultCode=413 (Unknown);", 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // Clears the previous case's fault and counters, so request_count below belongs to this
        // case alone.
        sandbox_.Reset();
        database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-02 10:00:00");
        json fault = testCase.Fault;
        fault["path"] = "/exch/v4/prices";
        // The fault must stay in force. If it were used up by the first request, the second
        // attempt would succeed and the attempts could not be counted to the end.
        fault["once"] = false;
        sandbox_.InjectFault(fault);
        // The learned pace outlives a run, so a 429 case would otherwise slow down the cases after
        // it.
        LearnedPace = {};
        log_.Lines.clear();
        TTaskEnd end = UploadPrices(*connection_, false, log_.Proc());

        std::string task = LastTask();
        EXPECT_TRUE(task.starts_with(std::string("POSTPRICES|1|-2|The marketplace did not take part 1 of the prices: ") +
                                     testCase.Outcome))
            << task;
        EXPECT_TRUE(task.ends_with("; parts sent before it: 0; the rest waits for the next run")) << task;
        EXPECT_EQ(end.EndFlag, -2);
        // The mark and the look-back select rows 2 to 7, which make two parts. The count equals
        // the attempts for part 1, so part 2 was never tried.
        EXPECT_EQ(sandbox_.State()["request_count"], testCase.Attempts) << "no part after the one not taken";
        EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where TASK_ID = " + std::to_string(end.TaskId)),
                  std::to_string(testCase.Attempts))
            << "every attempt is a request of its own";
        EXPECT_EQ(Mark(), "2024-03-02 10:00:00");
        EXPECT_TRUE(log_.Lines.back().starts_with(Win1251("ОШИБКА: POSTPRICES (")));
    }

    // The next run, with the marketplace back, sends what was missed from the unmoved mark.
    sandbox_.Reset();
    // The mark still stands at row 2's change time from the loop, and the reset removed the fault;
    // nothing else is prepared for this run.
    UploadPrices(*connection_, false, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTPRICES|1|1|");
    // Rows 3 to 7, and row 2 again: it changed at the mark itself, inside the look-back.
    EXPECT_EQ(StorePrices().size(), 6u);
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");
}

// A refusal of the content concerns one part, so the run goes on, ends with flag 1 and carries a
// warning that names the part and its goods.
TEST_F(PriceUpload, APartWhoseContentIsRefusedDoesNotStopTheRunAndIsNamedInItsEndText)
{
    AddRows(7);
    for (int status : {400, 409, 422}) {
        sandbox_.Reset();
        // Without "once" set to false the fault applies to a single request, here the first part.
        const json refusal = {{"path", "/exch/v4/prices"}, {"status", status}, {"body", "{\"result\": \"error\"}"}};
        sandbox_.InjectFault(refusal);
        if (status == 400) {
            // A 400 is sent once more at the end of the run, after the other two parts: refused
            // again, it stands.
            sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"count", 2}});
            // The faults are used up in order: the first POST is refused, the entry with a count
            // of 2 lets the next two through, and this one meets the fourth POST, the second
            // sending of part 1.
            sandbox_.InjectFault(refusal);
        }
        log_.Lines.clear();
        TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

        const std::string statusLine = "ResultCode=" + std::to_string(status) + " (";
        std::string task = LastTask();
        EXPECT_TRUE(task.starts_with("POSTALLPRICES|1|1|Requests refused by the marketplace: 1 (parts sent: 3); the "
                                     "first, part 1 (goods P1, P2, P3): " + statusLine))
            << task;
        EXPECT_TRUE(task.ends_with("\r\n{\"result\": \"error\"}")) << task;
        // The flag alone would look like a full success, so the caller needs Warning to tell that
        // something was refused.
        EXPECT_TRUE(end.Warning);
        // Seven rows less the three of the refused part leave four.
        EXPECT_EQ(StorePrices().size(), 4u) << status << ": the parts after the refused one are sent";
        // The mark moves past the refused goods too, so a later partial run does not offer them
        // again until they change.
        EXPECT_EQ(Mark(), "2024-03-07 10:00:00") << status;
        // Three parts and the warning give four lines; a 400 adds one more for the second sending.
        ASSERT_EQ(log_.Lines.size(), status == 400 ? 5u : 4u) << status;
        EXPECT_EQ(log_.Lines.back(), Win1251("ПРЕДУПРЕЖДЕНИЕ: POSTALLPRICES (") + std::to_string(end.TaskId) +
                                         "): " + task.substr(std::string("POSTALLPRICES|1|1|").size()));
    }
}

// If not one part was accepted, the fault is unlikely to lie in single goods, so this counts as a
// failure and keeps the mark, unlike the run above in which some parts went through.
TEST_F(PriceUpload, EveryPartRefusedFailsTheRunAndKeepsTheMark)
{
    // With the mark at row 2's time and the default look-back, rows 2 to 7 are read. They form the
    // parts P2 to P4 and P5 to P7, which is why the text names P2, P3, P4 and two parts.
    AddRows(7);
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-02 10:00:00");
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"status", 422}, {"once", false}, {"body", "{\"result\": \"error\"}"}});
    TTaskEnd end = UploadPrices(*connection_, false, log_.Proc());

    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_TRUE(LastTask().starts_with("POSTPRICES|1|-2|Every part sent was refused by the marketplace; the upload "
                                       "mark stays. Requests refused by the marketplace: 2 (parts sent: 2); the first, "
                                       "part 1 (goods P2, P3, P4): ResultCode=422 ("))
        << LastTask();
    EXPECT_EQ(sandbox_.State()["request_count"], 2) << "a refusal is never sent again";
    EXPECT_EQ(Mark(), "2024-03-02 10:00:00");
    EXPECT_TRUE(log_.Lines.back().starts_with(Win1251("ОШИБКА: POSTPRICES (")));
}

TEST_F(PriceUpload, APartNotTakenNowIsSentAgainAfterTheWaitTheMarketplaceAskedFor)
{
    AddRows(7);
    // The fault hits one request, so the second attempt for part 1 succeeds.
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"status", 503}, {"headers", {{"Retry-After", "2"}}}});
    TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    EXPECT_EQ(end.EndFlag, 1);
    // The first part twice (its first attempt answered 503), then the other two.
    EXPECT_EQ(database_.Scalar("select list(ENDFLAG, ',') from (select ENDFLAG from KV$PROT where TASK_ID = " +
                               std::to_string(end.TaskId) + " order by ID)"),
              "-1,1,1,1");
    // Measures from the end of the run's first journal row to the start of the row after it, that
    // is, the pause between the two attempts. The bound lies 10 ms under the two seconds asked
    // for.
    EXPECT_GE(std::stoi(database_.Scalar(
                  "select datediff(millisecond from a.ENDDT to b.STARTDT) from KV$PROT a join KV$PROT b on b.ID = "
                  "(select min(ID) from KV$PROT where ID > a.ID) where a.ID = (select min(ID) from KV$PROT where "
                  "TASK_ID = " + std::to_string(end.TaskId) + ")")),
              1990)
        << "the second attempt waited the two seconds asked for";
    json prices = StorePrices();
    ASSERT_EQ(prices.size(), 7u) << "every item held once";
    // Part 1 is repeated before part 2 goes out, so the store's list keeps the order of the price
    // list as well as holding each item once.
    for (int row = 1; row <= 7; ++row) {
        EXPECT_EQ(prices[row - 1]["id"], "P" + std::to_string(row));
    }
    EXPECT_NE(std::find_if(log_.Lines.begin(), log_.Lines.end(),
                           [](const std::string& line) {
                               return line.starts_with(Win1251("Повтор через 2 с (попытка 2 из 6): part 1 of the "
                                                               "prices - ResultCode=503"));
                           }),
              log_.Lines.end());
}

TEST_F(PriceUpload, AFullUploadBehindARateLimitCompletesWithEveryItemOnce)
{
    AddRows(30);
    // One row per part turns 30 rows into at least 30 requests, enough to run into a limit of 10
    // with a burst of 2.
    database_.SetParam("KORVANTIS_PARTCOUNT", "1");
    // A proxy's limit answers 429 without a Retry-After, or asks for a second.
    for (const json& limit : {json{{"rate", 10}, {"burst", 2}}, json{{"rate", 10}, {"burst", 2}, {"retry_after", 1}}}) {
        SCOPED_TRACE(limit.dump());
        sandbox_.Reset();
        sandbox_.SetRateLimit(limit);
        // Each run meets the limit afresh, not at the pace the run before it learned.
        LearnedPace = {};
        log_.Lines.clear();
        TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

        EXPECT_EQ(end.EndFlag, 1) << end.EndText;
        json prices = StorePrices();
        ASSERT_EQ(prices.size(), 30u) << "every item held once";
        for (int row = 1; row <= 30; ++row) {
            EXPECT_EQ(prices[row - 1]["id"], "P" + std::to_string(row));
        }
        const json state = sandbox_.State();
        EXPECT_GT(state["rate_limited"], 0) << "the limit was met";
        // The journal and the sandbox must agree on how many requests were answered 429. The
        // sandbox's number is turned into text by dump() because Scalar returns text.
        EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where TASK_ID = " + std::to_string(end.TaskId) +
                                   " and ENDTEXT starting with 'ResultCode=429'"),
                  state["rate_limited"].dump())
            << "every answer journalled";
        EXPECT_NE(std::find_if(log_.Lines.begin(), log_.Lines.end(),
                               [](const std::string& line) {
                                   return line.starts_with(Win1251("Маркетплейс ограничивает частоту запросов (429)"));
                               }),
                  log_.Lines.end());
    }
}

// Meeting the limit is allowed, but the run must adapt to it: few refusals overall, and never two
// in a row.
TEST_F(PriceUpload, BehindARateLimitFewAnswersAre429AndNoRetryOfOneIsRefusedAgain)
{
    AddRows(80);
    database_.SetParam("KORVANTIS_PARTCOUNT", "1");
    // nginx's limit_req with burst and nodelay is a token bucket; HAProxy's stick-table limit a
    // sliding window in which refused requests count too, so a retry sent before the window
    // has room is refused again and keeps it full.
    const struct {
        const char* Name;
        json Limit;
    } cases[] = {
        {"token bucket", {{"rate", 10}, {"burst", 10}}},
        {"sliding window", {{"rate", 10}, {"window", 1}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        sandbox_.Reset();
        sandbox_.SetRateLimit(testCase.Limit);
        // Starts each kind of limit without knowledge from the other; a pace already learned could
        // avoid the limit altogether and fail the check that it was met.
        LearnedPace = {};
        TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

        EXPECT_EQ(end.EndFlag, 1) << end.EndText;
        ASSERT_EQ(StorePrices().size(), 80u) << "every item held once";
        const std::string task = std::to_string(end.TaskId);
        const int requests = std::stoi(database_.Scalar("select count(*) from KV$PROT where TASK_ID = " + task));
        const int tooMany = sandbox_.State()["rate_limited"];
        EXPECT_GT(tooMany, 0) << "the limit was met";
        // At most a tenth of the requests may be refused, written without division. If the other
        // requests all succeed, r refusals make 80 + r requests: 8 pass (80 <= 88) and 9 do not
        // (90 > 89).
        EXPECT_LE(tooMany * 10, requests) << tooMany << " of " << requests << " requests answered 429";
        // Pairs each journal row with the next higher ID and counts the pairs in which both were
        // answered 429. In the failure text the status is cut from position 12, just after the
        // eleven characters of "ResultCode=".
        EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT a join KV$PROT b on b.ID = (select min(ID) from "
                                   "KV$PROT where ID > a.ID) where a.TASK_ID = " + task + " and a.ENDTEXT starting "
                                   "with 'ResultCode=429' and b.ENDTEXT starting with 'ResultCode=429'"),
                  "0")
            << "a request answered 429 waits until the limit has room before it is sent again: "
            << database_.Scalar("select list(STATUS, ',') from (select substring(ENDTEXT from 12 for 3) as STATUS "
                                "from KV$PROT where TASK_ID = " + task + " order by ID)");
    }
}

TEST_F(PriceUpload, NoWaitBeyondWhatTheRunMayWaitAndTheRunFailsAtOnceSayingWhy)
{
    AddRows(7);
    // This is the waiting allowed to the whole run, not to one part. After a first backoff of at
    // least 525 ms at most 475 ms are left, less than even the shortest first backoff.
    MarketplaceTransport.RetryWaiting = std::chrono::seconds(1);
    // The first backoff (525 to 875 ms with its jitter) fits in the second, the next cannot.
    MarketplaceTransport.FirstBackoff = std::chrono::milliseconds(700);
    const struct {
        const char* Name;
        json Fault;
        const char* Reason;
        // A wait that cannot fit is not begun: the Retry-After case stops after its first request,
        // while the backoff case gets one retry before its waiting is spent.
        int Attempts;
    } cases[] = {
        {"a Retry-After beyond what is left", {{"status", 503}, {"headers", {{"Retry-After", "3600"}}}},
         "ResultCode=503 (Service Unavailable) (the marketplace asked to wait 3600 s before another request, more "
         "than the 1 s of waiting left to this run)",
         1},
        {"backoffs that spend the waiting", {{"status", 503}},
         "after 2 attempts (the 1 s of waiting for retries allowed to one run are spent)", 2},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        sandbox_.Reset();
        json fault = testCase.Fault;
        fault["path"] = "/exch/v4/prices";
        fault["once"] = false;
        sandbox_.InjectFault(fault);
        // A steady clock is not moved by changes of the system time, so the measured duration
        // holds even if the clock is set during the test.
        const auto start = std::chrono::steady_clock::now();
        TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "nothing near an hour";
        EXPECT_EQ(end.EndFlag, -2);
        EXPECT_NE(end.EndText.find(testCase.Reason), std::string::npos) << end.EndText;
        EXPECT_EQ(sandbox_.State()["request_count"], testCase.Attempts);
        // No run in this test succeeds and no mark was set before, so it stays null through both
        // cases.
        EXPECT_EQ(Mark(), "<null>");
    }
}

TEST_F(PriceUpload, APartRefusedOnceWith400IsTakenOnItsSecondSendingAtTheEnd)
{
    AddRows(7);
    // Built by hand in the form BuildStoreRef returns, so these tests do not depend on that
    // function.
    const std::string storeRef = "{\"store_id\": \"" + std::string(kStoreId) + "\"}";
    // A body cut off on its way is refused with 400: the part goes once more after the others.
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"status", 400}, {"body", "{\"result\": \"error\"}"}});
    // The fault names the price path for one request; the DELETE before it is not affected, and
    // the first POST takes the fault.
    TTaskEnd end = UploadAllPricesAfterDelete(*connection_, storeRef, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1) << end.EndText;
    // A refusal that was made good by the second sending leaves no trace in the end state: no
    // warning, although the journal keeps the refused attempt.
    EXPECT_FALSE(end.Warning) << end.EndText;
    EXPECT_EQ(StorePrices().size(), 7u);
    EXPECT_EQ(database_.Scalar("select list(METHOD || ' ' || ENDFLAG, ',') from (select METHOD, ENDFLAG from KV$PROT "
                               "order by ID)"),
              "DELETE 1,POST -1,POST 1,POST 1,POST 1");
    // The second sending carries the very bytes of part 1's file, so that file must still be
    // unchanged at the end of the run.
    EXPECT_EQ(ReadFile(PartFile(1)), sandbox_.LastRequest()["body"]) << "the refused part last";
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");
}

// Emptying the store first and then failing to read the list would leave the store without prices.
// The order checked here is to read everything into part files, then delete, then send.
TEST_F(PriceUpload, TheFullUploadReadsTheWholeListBeforeItEmptiesTheStoresList)
{
    AddRows(7);
    const std::string storeRef = "{\"store_id\": \"" + std::string(kStoreId) + "\"}";
    // The fifth row cannot be read: its price divides by zero.
    database_.SetParam("KORVANTIS_PRICESSQL",
                       "select part_id, bcode_izg, sname, price / (ORD - 5) as price, realquant, seria, sizg, updatedt "
                       "from T_PRICES where updatedt > :updatedt order by ORD");
    // The divisor is ORD - 5. Row 4 gives 4.5 / -1 and can still be read, while row 5 divides by
    // zero, so the message must name row 4 and P4 as the last good row.
    TTaskEnd end = UploadAllPricesAfterDelete(*connection_, storeRef, log_.Proc());
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_TRUE(end.EndText.starts_with("Reading the price list stopped after row 4 (part_id 'P4'): ")) << end.EndText;
    EXPECT_TRUE(end.EndText.ends_with("; the store's prices were neither deleted nor sent")) << end.EndText;
    EXPECT_EQ(sandbox_.State()["request_count"], 0) << "no DELETE, no part";
    EXPECT_EQ(Mark(), "<null>");

    // Read whole, the list is deleted and then sent from its part files.
    database_.SetParam("KORVANTIS_PRICESSQL", kPricesSql);
    // Uses the same connection as the failed run, which also shows that the failure left it
    // usable.
    end = UploadAllPricesAfterDelete(*connection_, storeRef, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1) << end.EndText;
    EXPECT_EQ(database_.Scalar("select list(METHOD, ',') from (select METHOD from KV$PROT order by ID)"),
              "DELETE,POST,POST,POST");
    EXPECT_EQ(StorePrices().size(), 7u);
    // One deletion over both runs: the failed run added none.
    EXPECT_EQ(sandbox_.State()["stores"][kStoreId]["price_deletions"], 1);
    EXPECT_EQ(ReadFile(PartFile(3)), sandbox_.LastRequest()["body"]) << "the last part went out as its file holds it";
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");
}

// One connection carries the run's requests. A request on it that the marketplace drops
// without an answer is journalled as such and sent again as an attempt of its own: the
// marketplace received exactly the requests the journal shows.
TEST_F(PriceUpload, TheRunsRequestsShareOneConnectionAndEveryRequestReceivedIsJournalled)
{
    AddRows(7);
    const std::string storeRef = "{\"store_id\": \"" + std::string(kStoreId) + "\"}";
    // The journal text gives method and end flag per request in order. A request dropped without
    // an answer ends with -2 here, whereas an error status such as 400 or 503 gives -1 in the
    // tests above.
    struct Case {
        const char* Name;
        bool DropFirstPart;
        const char* Journal;
        int Connections;
    };
    const std::vector<Case> cases = {
        {"every request answered", false, "DELETE 1,POST 1,POST 1,POST 1", 1},
        {"the first part dropped on the connection the DELETE kept", true, "DELETE 1,POST -2,POST 1,POST 1,POST 1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sandbox_.Reset();
        if (c.DropFirstPart) {
            sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"drop", true}});
        }
        // Resetting the sandbox does not empty the journal, so the highest ID so far separates
        // this case's rows from earlier ones. The coalesce covers an empty journal.
        const std::string before = database_.Scalar("select coalesce(max(ID), 0) from KV$PROT");

        const TTaskEnd end = UploadAllPricesAfterDelete(*connection_, storeRef, log_.Proc());

        EXPECT_EQ(end.EndFlag, 1) << end.EndText;
        const json state = sandbox_.State();
        EXPECT_EQ(database_.Scalar("select list(METHOD || ' ' || ENDFLAG, ',') from (select METHOD, ENDFLAG from "
                                   "KV$PROT where ID > " + before + " order by ID)"),
                  c.Journal);
        // An HTTP library may quietly repeat a request on a kept connection that was closed. Such
        // a repeat would make the sandbox's count higher than the journal's.
        EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where ID > " + before), state["request_count"].dump())
            << "every request the marketplace received is journalled, none sent twice behind the journal";
        // A drop ends the connection, so the second attempt needs a new one, which the remaining
        // parts then share: two in all.
        EXPECT_EQ(state["connection_count"], c.Connections);
        // The sandbox counts three parts in both cases, so the dropped request was not taken as a
        // part.
        EXPECT_EQ(state["stores"][kStoreId]["price_parts"], 3);
        EXPECT_EQ(StorePrices().size(), 7u);
    }
}

TEST_F(PriceUpload, PartsPostedBeforeAFailureStayPosted)
{
    AddRows(7);
    // A folder where the second part's file should go makes writing it fail.
    std::filesystem::create_directory(PartFile(2));
    // Part 1 is written and sent before part 2's file is reached, so the failure strikes with one
    // part already at the marketplace.
    UploadPrices(*connection_, true, log_.Proc());
    std::string task = LastTask();
    EXPECT_TRUE(task.starts_with("POSTALLPRICES|1|-2|")) << task;
    EXPECT_NE(task.find("part002.json"), std::string::npos) << task;
    // Nothing is taken back: the three items of part 1 stay. As the mark does not move, the next
    // run sends them again.
    EXPECT_EQ(StorePrices().size(), 3u);
    EXPECT_EQ(Mark(), "<null>");
    std::filesystem::remove_all(PartFile(2));
}

// A part may still be awaiting its answer while the next one is read from the database. A read
// error then must not leave that request without its result in the journal.
TEST_F(PriceUpload, AFailureWhileTheNextPartIsBuiltStillJournalsTheAnswerToThePartOut)
{
    AddRows(7);
    // Row 5 cannot be read: part 1 (rows 1 to 3) is then out, or just answered.
    database_.SetParam("KORVANTIS_PRICESSQL",
                       "select part_id, bcode_izg, sname, price + 0 * (1 / (ORD - 5)) as price, realquant, seria, "
                       "sizg, updatedt from T_PRICES where updatedt > :updatedt order by ORD");
    // The term added to the price is zero for the other rows, so they keep their prices, and fails
    // for ORD 5, in the middle of part 2 (rows 4 to 6).
    TTaskEnd end = UploadPrices(*connection_, true, log_.Proc());

    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_NE(end.EndText.find("divi"), std::string::npos) << end.EndText;
    EXPECT_EQ(StorePrices().size(), 3u);
    // list() skips nulls, so a journal row never closed would simply vanish from the result; the
    // coalesce makes it appear as '<open>'.
    EXPECT_EQ(database_.Scalar("select list(coalesce(ENDFLAG, '<open>')) from KV$PROT where TASK_ID = " +
                               std::to_string(end.TaskId)),
              "1")
        << "the row of part 1 is closed with its answer";
    // One line is the block of part 1 and the other reports the failure.
    ASSERT_EQ(log_.Lines.size(), 2u);
    EXPECT_TRUE(log_.Lines[0].starts_with("--\r\n{")) << log_.Lines[0];
    EXPECT_EQ(Mark(), "<null>");
}

TEST_F(PriceUpload, APartialRunSendsTheRowsChangedSinceTheMark)
{
    AddRows(7);
    // Without a look-back: exactly the rows changed after the mark.
    database_.SetParam("KV_PARTPRICES_LOOKBACK", "0");
    // This is exactly row 5's change time. The comparison is strict and the look-back is 0, so row
    // 5 stays out and rows 6 and 7 are sent.
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 10:00:00");
    UploadPrices(*connection_, false, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTPRICES|1|1|");
    EXPECT_EQ(StorePrices().size(), 2u);
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");

    // Nothing changed since: the mark stays where it is instead of falling back to 1899.
    log_.Lines.clear();
    // The mark now equals row 7's time, so the query returns nothing.
    UploadPrices(*connection_, false, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTPRICES|1|1|");
    EXPECT_TRUE(log_.Lines.empty());
    EXPECT_EQ(Mark(), "2024-03-07 10:00:00");

    // A full run reads from the zero date-time whatever the mark.
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    // The collector was still empty after the run without changes, so the three lines are the
    // parts of the full run.
    EXPECT_EQ(log_.Lines.size(), 3u);
    EXPECT_EQ(StorePrices().size(), 7u);
}

// The late row changed at 09:55 and the mark stands at 10:00, five minutes later. A look-back of 6
// reads from 09:54 and finds it; one of 4 reads from 09:56 and misses it.
TEST_F(PriceUpload, ARowCommittedLateWithAChangeTimeBeforeTheMarkGoesOutWithTheNextPartialRun)
{
    const struct {
        const char* LookBack;
        bool LateRowSent;
    } cases[] = {
        {nullptr, true},  // not set: ten minutes
        {"", true},
        {"10", true},
        {"6", true},
        {"4", false},
        {"0", false},
    };
    for (const auto& testCase : cases) {
        const std::string name = testCase.LookBack == nullptr ? "<not set>" : testCase.LookBack;
        // Each case needs its own start, because the late row and rows 1 to 3 are inserted again
        // every time round.
        database_.Execute("delete from T_PRICES");
        sandbox_.Reset();
        AddRows(3);
        database_.SetParam("KV_PARTPRICES_LOOKBACK", testCase.LookBack);
        database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-01 12:00:00");
        UploadPrices(*connection_, false, log_.Proc());
        ASSERT_EQ(Mark(), "2024-03-03 10:00:00") << name;

        // A long transaction of the pharmacy's system commits a change of 09:55 after that run.
        database_.Execute("insert into T_PRICES values (4, 'P4', '460000000004', 'Goods 4', 4.5, 4, 'S4', 'Maker', "
                          "'2024-03-03 09:55:00')");
        // Empties the store's list, so what it holds afterwards came from the second run and not
        // from the first.
        sandbox_.Reset();
        UploadPrices(*connection_, false, log_.Proc());
        EXPECT_EQ(LastTask(), "POSTPRICES|1|1|") << name;
        const json sent = StorePrices();
        // Looks for P4 instead of counting items, since a look-back above zero also sends row 3
        // again, which changed exactly at the mark.
        const bool lateRowSent =
            std::any_of(sent.begin(), sent.end(), [](const json& item) { return item["id"] == "P4"; });
        EXPECT_EQ(lateRowSent, testCase.LateRowSent) << name << ": " << sent.dump();
        EXPECT_EQ(Mark(), "2024-03-03 10:00:00") << name << ": the mark itself moves as before, never back";
    }
}

// The three values cover text, a negative number and a fraction. The message repeats the value as
// it was entered, so the setting can be found and corrected.
TEST_F(PriceUpload, ALookBackThatIsNoWholeNumberOfMinutesFailsThePartialRunOnly)
{
    AddRows(2);
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");
    for (const char* value : {"ten", "-5", "1.5"}) {
        database_.SetParam("KV_PARTPRICES_LOOKBACK", value);
        UploadPrices(*connection_, false, log_.Proc());
        EXPECT_EQ(LastTask(), "POSTPRICES|1|-2|KV_PARTPRICES_LOOKBACK '" + std::string(value) +
                                  "' is not a whole number of minutes (0 or more)");
        EXPECT_EQ(Mark(), "2024-01-01 00:00:00");
    }
    // The last bad value, 1.5, is still stored. A full run reads from the zero date-time and has
    // no use for the look-back, so it succeeds all the same.
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
}

TEST_F(PriceUpload, AStopCancelsThePriceQueryTheServerIsRunningAndTheRunEndsStopped)
{
    // A price query that runs a minute unless cancelled, and says in rows of their own (committed
    // at once) that it has started and that it has run to its end.
    database_.Execute("create table T_SLOW_MARKS (WHAT varchar(20))");
    // The loop reads cast('now' as timestamp) afresh on each turn; CURRENT_TIMESTAMP would stand
    // still within the statement and the loop would never end. The marks are written in autonomous
    // transactions, so they are visible to others at once and survive the rollback of the
    // cancelled query.
    database_.Execute(
        "create procedure T_SLOW_PRICES (updatedt timestamp) returns (part_id varchar(40), bcode_izg varchar(40), "
        "sname varchar(200), price numeric(15,2), realquant numeric(15,3), seria varchar(40), sizg varchar(100), "
        "changed timestamp) as declare variable until_ timestamp; begin "
        "in autonomous transaction do insert into T_SLOW_MARKS values ('started'); "
        "until_ = dateadd(60 second to cast('now' as timestamp)); "
        "while (cast('now' as timestamp) < until_) do begin end "
        "in autonomous transaction do insert into T_SLOW_MARKS values ('finished'); "
        "part_id = 'P1'; bcode_izg = ''; sname = 'Slow'; price = 1; realquant = 1; seria = ''; sizg = ''; "
        "changed = cast('now' as timestamp); suspend; end");
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");

    // The stop request is shared state that would also stop later runs. The destructor withdraws
    // it on every way out of the test, including an exception.
    struct ClearStopAfter {
        ~ClearStopAfter() { ClearStopRequest(); }
    } clearStopAfter;
    const struct {
        const char* TaskType;
        std::function<TTaskEnd()> Run;
    } cases[] = {
        {"POSTPRICES", [&] { return UploadPrices(*connection_, false, log_.Proc()); }},
        {"POSTALLPRICES", [&] { return UploadAllPricesAfterDelete(*connection_, "{\"store_id\": \"store-7\"}", log_.Proc()); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.TaskType);
        // A 'started' mark from the previous case would let the stopper act before this case's
        // query had begun.
        database_.Execute("delete from T_SLOW_MARKS");
        database_.SetParam("KORVANTIS_PRICESSQL", "select part_id, bcode_izg, sname, price, realquant, seria, sizg, "
                                                  "changed as updatedt from T_SLOW_PRICES(:updatedt)");
        // The stop is requested once the query is under way on the server.
        std::thread stopper([this] {
            // 1200 polls at 100 ms are at least two minutes, twice the length of the query, so the
            // thread ends in any case. If it never sees the mark, no stop is requested and the
            // 'finished' check below fails.
            for (int poll = 0; poll < 1200; ++poll) {
                if (database_.Scalar("select count(*) from T_SLOW_MARKS where WHAT = 'started'") != "0") {
                    RequestStop();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // The call blocks this thread until the run is over, which is why the stop has to come
        // from another one.
        TTaskEnd end = testCase.Run();
        // Joined before the checks, because the stopper reads through database_ as well and might
        // otherwise still be polling. A joinable std::thread that is destroyed also ends the
        // process.
        stopper.join();

        EXPECT_EQ(database_.Scalar("select count(*) from T_SLOW_MARKS where WHAT = 'finished'"), "0")
            << "the query ran to its end: the stop did not cancel it";
        EXPECT_EQ(end.EndFlag, -2);
        EXPECT_EQ(LastTask(), std::string(testCase.TaskType) + "|1|-2|stopped");
        EXPECT_EQ(Mark(), "2024-01-01 00:00:00");
        // Withdrawn before the next case, whose run would otherwise end as stopped without ever
        // starting its query.
        ClearStopRequest();
        EXPECT_EQ(sandbox_.State()["request_count"], 0) << "neither a DELETE nor a part went out";
    }

    // The connection serves the next run as before.
    AddRows(1);
    // Puts the normal query back; the slow procedure would otherwise run its full minute here.
    database_.SetParam("KORVANTIS_PRICESSQL", kPricesSql);
    UploadPrices(*connection_, false, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTPRICES|1|1|");
    EXPECT_EQ(StorePrices().size(), 1u);
}

TEST_F(PriceUpload, RowsWithoutPriceOrStockAreLeftOutAndNamed)
{
    AddRows(3);
    database_.Execute("update T_PRICES set price = null where ORD = 1");
    database_.Execute("update T_PRICES set realquant = null where ORD = 3");
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    // Rows 1 and 3 are left out and row 2 is sent. Missing data in single rows does not fail the
    // run.
    ASSERT_EQ(StorePrices().size(), 1u);
    // The block of the single part comes first and the line naming the rows left out comes last.
    ASSERT_EQ(log_.Lines.size(), 2u);
    EXPECT_EQ(log_.Lines.back(), Win1251("Пропущено строк без цены или остатка: 2 (part_id: P1, P3)"));
    // Row 3 is the newest with 2024-03-03, yet the mark stops at row 2's time. Rows left out do
    // not raise it, so row 3 is read again by the next partial run.
    EXPECT_EQ(Mark(), "2024-03-02 10:00:00");
}

TEST_F(PriceUpload, AnIdThatNeedsEscapingCannotBreakTheItem)
{
    database_.Execute("insert into T_PRICES values (1, ' a\"b\\c ', '', 'n', 1, 1, '', '', '2024-03-01 00:00:00')");
    UploadPrices(*connection_, true, log_.Proc());
    EXPECT_EQ(LastTask(), "POSTALLPRICES|1|1|");
    json part = json::parse(ReadFile(PartFile(1)));
    // Unlike barcode, name and series, the id is not trimmed: its outer spaces come back
    // unchanged, along with the quote and the backslash.
    EXPECT_EQ(part["list"][0]["id"], " a\"b\\c ");
}

// Takes over the price fixture unchanged; the separate name gives the store reference tests a
// suite of their own.
class StoreRef : public PriceUpload {};

TEST_F(StoreRef, IsTheTrimmedIdentifierWrittenToItsFile)
{
    database_.SetParam("KORVANTIS_STORE_UUID", "  store-9 \t");
    // Removed first, so that the content read below must come from the call under test.
    std::filesystem::remove(WorkFilePath("_delete_store-9.json"));
    EXPECT_EQ(BuildStoreRef(*connection_), "{\"store_id\": \"store-9\"}");
    EXPECT_EQ(ReadFile(WorkFilePath("_delete_store-9.json")), "{\"store_id\": \"store-9\"}");
    // The file now exists already; a second call must give the same reference and not fail on it.
    EXPECT_EQ(BuildStoreRef(*connection_), "{\"store_id\": \"store-9\"}");
    std::filesystem::remove(WorkFilePath("_delete_store-9.json"));
}

TEST_F(StoreRef, ABlankOrUnsafeIdentifierIsRefusedAndNothingWritten)
{
    // A missing or blank value counts as not set. The other values are refused because the
    // identifier goes into the file name: separators would lead to another folder, and a name of
    // dots alone is not accepted either.
    const struct {
        const char* Value;
        const char* Message;
    } cases[] = {{nullptr, "No KORVANTIS_STORE_UUID"},
                 {"   ", "No KORVANTIS_STORE_UUID"},
                 {"../escape", "cannot be part of a file name"},
                 {"a\\b", "cannot be part of a file name"},
                 {"..", "cannot be part of a file name"},
                 {".", "cannot be part of a file name"}};
    for (const auto& testCase : cases) {
        database_.SetParam("KORVANTIS_STORE_UUID", testCase.Value);
        try {
            BuildStoreRef(*connection_);
            // Reached when the call returns instead of throwing. It records the failure and lets
            // the remaining cases run.
            ADD_FAILURE() << (testCase.Value ? testCase.Value : "<null>") << " was taken";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(testCase.Message), std::string::npos) << error.what();
        }
    }
    // These are the places where a file would be likely to turn up had a refused value been used:
    // "../escape" one folder above the program, and ".." as "_delete_" + ".." + ".json".
    EXPECT_FALSE(std::filesystem::exists(ExecutableFolder().parent_path() / "escape.json"));
    EXPECT_FALSE(std::filesystem::exists(WorkFilePath("_delete_...json")));
}

}  // namespace
}  // namespace korvantis
