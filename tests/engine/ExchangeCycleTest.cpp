// Whole exchange cycles against the reference database and the sandbox.

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/PriceUploadState.h"
#include "engine/UnKORVANTIS.h"
#include "tests/support/ForwardProxy.h"
#include "tests/support/Loopback.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::LogCollector;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

// The lines of a log, one after another.
std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Runs whole exchange cycles through RunExchangeCycle and checks what they leave in the log, in
// the database and in the sandbox. A test first shapes the cycle's decisions with PARAMS values,
// rows of I_ORDER_TASKS or injected faults, then runs it and reads the results back. The fixture
// starts with no task rows and with ExchangeSettings reset, so what a cycle knows comes from the
// database. Tests that look for lines of a second cycle clear log_.Lines before running it.
class ExchangeCycle : public testing::MarketplaceTest {
protected:
    ExchangeCycle()
    {
        PointParamsAtSandbox();
        // The cycle decides from finished rows here whether an upload is due, so a leftover good
        // upload would make the full one be skipped.
        database_.Execute("delete from I_ORDER_TASKS");
        storeId_ = database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
        // The cycle reads its settings itself.
        ExchangeSettings = {};
    }

    // A finished price task whose end lies the given minutes before (or after) the server's now.
    void AddPriceTask(const char* type, int endFlag, int minutesAgo)
    {
        // The server works out the end time, so the test machine's clock plays no part. The sign
        // is turned round: 60 becomes dateadd(-60 minute ...), an hour ago, while -120 becomes
        // dateadd(120 minute ...), two hours ahead. IDs come from the generator, so a later call
        // gives a newer task.
        database_.Execute(std::string("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDDT) "
                                      "values (gen_id(gen_i_order_tasks_id, 1), '") +
                          type + "', 1, 'now', " + std::to_string(endFlag) + ", dateadd(" +
                          std::to_string(-minutesAgo) + " minute to cast('now' as timestamp)))");
    }

    std::string NewestEnd(const char* types)
    {
        // The types are pasted into the IN list as they are, so the caller supplies the SQL
        // quotes. Newest means the highest ID, not the latest ENDDT, and failed tasks are left out
        // by ENDFLAG = 1. The text is compared with the time quoted in the log's "skipped" lines.
        return database_.Scalar(std::string("select first 1 ENDDT from I_ORDER_TASKS where TASK_TYPE in (") + types +
                                ") and ENDFLAG = 1 order by ID desc");
    }

    bool Logged(const std::string& line) const
    {
        // Compares whole lines, so an expected text needs its closing bracket and, where it has
        // Cyrillic letters, the WIN1251 bytes.
        return std::find(log_.Lines.begin(), log_.Lines.end(), line) != log_.Lines.end();
    }

    // Key of the store's entry under "stores" in the sandbox's state; seeded orders are filed
    // under it too.
    std::string storeId_;
};

TEST_F(ExchangeCycle, AFirstCycleDeletesUploadsTakesOrdersAndSendsStatuses)
{
    sandbox_.SeedOrders(storeId_, json::array({{{"id", 501}, {"fio", "Петров"}, {"status_id", 1},
                                                {"creation_date", 1709629200}, {"total_amount", 10},
                                                {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                        {"quantity", 1}, {"price", 10}}})}}}));
    // The fixed ID 1000 makes the task's log lines predictable. SENDDATA holds one key=value pair
    // a line, with CR LF put in through ascii_char because an SQL literal has no escapes for them.
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (1000, 'SET_ORDER_STATUS', "
                      "'id=501' || ascii_char(13) || ascii_char(10) || 'status_id=2', 0)");
    RunExchangeCycle(log_.Proc());

    // Can only be read after the run, as the cycle itself writes this end time. The partial step
    // of the same cycle quotes it: a full upload just finished also counts as the last upload for
    // the partial interval.
    std::string lastPrice = NewestEnd("'POSTALLPRICES'");
    // The order is part of the check: full upload, partial upload, orders, then tasks. Entries in
    // angle brackets stand for lines with a JSON body, of which only the beginning is compared.
    std::vector<std::string> expected = {
        Win1251("Чтение параметров..."),
        Win1251("Чтение параметров - ОК"),
        "  URL: " + sandbox_.BaseUrl(),
        "  PARTPRICES_INTERVAL: 60",
        Win1251("полная выгрузка прайсов..."),
        "<price part>",
        Win1251("полная выгрузка прайсов - ОК"),
        Win1251("частичная выгрузка прайсов - пропущено (последняя выгрузка: ") + lastPrice + ")",
        Win1251("получение заказов..."),
        "<orders answer>",
        Win1251("id=501 from Петров"),
        "id=1\r\n part_id=100001\r\n price=10\r\nquant=1",
        "<mark exported>",
        Win1251("получение заказов - ОК"),
        Win1251("выполнение заданий..."),
        "  1000...",
        "  1000 - OK",
        Win1251("выполнение заданий - ОК"),
    };
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(log_.Lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i] == "<price part>" || expected[i] == "<orders answer>") {
            EXPECT_TRUE(log_.Lines[i].starts_with("--\r\n{")) << i << ": " << log_.Lines[i];
        } else if (expected[i] == "<mark exported>") {
            EXPECT_TRUE(log_.Lines[i].starts_with("--mark exported--\r\n{")) << log_.Lines[i];
        } else {
            EXPECT_EQ(log_.Lines[i], expected[i]) << i;
        }
    }

    json store = sandbox_.State()["stores"][storeId_];
    EXPECT_EQ(store["price_deletions"], 1);
    EXPECT_EQ(store["prices"].size(), 20u);
    EXPECT_EQ(store["exported_orders"].size(), 1u);
    EXPECT_EQ(sandbox_.State()["status_changes"].size(), 1u);
    // The guard row stays in the table after the cycle, under the fixed ID -1; it is the lock on
    // it that comes and goes.
    EXPECT_EQ(database_.Scalar("select TASK_TYPE || '|' || STATUS from I_ORDER_TASKS where ID = -1"), "KORVANTIS_MAIN|0");
    EXPECT_NE(database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_WB_UPDATEDT'"), "<null>");

    // The guard is released: the next cycle runs, skips the full upload and sends nothing twice.
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов - пропущено (последняя выгрузка: ") + lastPrice + ")"));
    // The sandbox is not reset between the two cycles, so its counts are totals: still 1 means
    // that the second cycle added nothing.
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["price_deletions"], 1);
    EXPECT_EQ(sandbox_.State()["status_changes"].size(), 1u);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["exported_orders"].size(), 1u);
}

TEST_F(ExchangeCycle, ALongRetryAfterHoldsThePriceListAcrossCyclesAndTheFullUploadGoesOnWithoutASecondDelete)
{
    database_.SetParam("KORVANTIS_PARTCOUNT", "5");
    // Parts 1 and 2 are taken, part 3 meets a limit that asks for ten minutes.
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"count", 2}});
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"status", 429},
                          {"headers", {{"Retry-After", "600"}}}});
    auto seedOrder = [&](int id) {
        sandbox_.SeedOrders(storeId_, json::array({{{"id", id}, {"fio", "Петров"}, {"status_id", 1},
                                                    {"creation_date", 1709629200}, {"total_amount", 10},
                                                    {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                            {"quantity", 1}, {"price", 10}}})}}}));
    };
    auto priceRequests = [&] {
        return database_.Scalar("select count(*) from KV$PROT where CMD in ('/exch/v4/prices', '/exch/v1/prices')");
    };
    seedOrder(601);
    TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
    ASSERT_EQ(outcome.FailedTasks.size(), 1u);
    EXPECT_NE(outcome.FailedTasks[0].EndText.find("the marketplace asked to wait 600 s"), std::string::npos)
        << outcome.FailedTasks[0].EndText;
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["prices"].size(), 10u);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["exported_orders"].size(), 1u);

    // Before the time asked: no price request, the orders still go on, one line says why.
    const std::string sentBefore = priceRequests();
    seedOrder(602);
    log_.Lines.clear();
    outcome = RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(outcome.FailedTasks.empty());
    EXPECT_EQ(priceRequests(), sentBefore) << "nothing of the price list before the time asked";
    EXPECT_EQ(std::count_if(log_.Lines.begin(), log_.Lines.end(),
                            [](const std::string& line) { return line.starts_with(Win1251("выгрузка прайсов отложена до ")); }),
              1);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["exported_orders"].size(), 2u);
    EXPECT_EQ(database_.Scalar("select coalesce(PARAM_VALUE, '<null>') from PARAMS where PARAM_ID = "
                               "'KORVANTIS_WB_UPDATEDT'"),
              "<null>");

    // Once the time has passed, the next cycle goes on from part 3: the store is whole, one DELETE.
    std::optional<TPriceWait> wait = ReadPriceWait();
    ASSERT_TRUE(wait);
    WritePriceWait({DateTime{wait->Until.Days - 601.0 / 86400}, wait->AskedBy});
    log_.Lines.clear();
    outcome = RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(outcome.FailedTasks.empty()) << FailedTasksText(outcome);
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов (продолжение незавершенной)...")));
    json store = sandbox_.State()["stores"][storeId_];
    EXPECT_EQ(store["prices"].size(), 20u);
    EXPECT_EQ(store["price_deletions"], 1);
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where METHOD = 'DELETE'"), "1");
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where CMD = '/exch/v4/prices' and ENDFLAG = 1"), "4")
        << "each part taken once";
    EXPECT_NE(database_.Scalar("select coalesce(PARAM_VALUE, '<null>') from PARAMS where PARAM_ID = "
                               "'KORVANTIS_WB_UPDATEDT'"),
              "<null>");
    EXPECT_FALSE(FullUploadUnfinished());
}

TEST_F(ExchangeCycle, ADeleteTheMarketplaceAppliesAfterThePartsIsMendedByTheNextCycle)
{
    database_.SetParam("KORVANTIS_PARTCOUNT", "5");
    // A gateway gives up on the first DELETE (504), which the marketplace carries out after
    // three later requests: after the retried DELETE and two parts.
    sandbox_.InjectFault({{"path", "/exch/v1/prices"}, {"status", 504}, {"apply_after_requests", 3}});
    TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(outcome.FailedTasks.empty()) << FailedTasksText(outcome);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["prices"].size(), 10u) << "emptied after two parts";
    const std::string firstTask = database_.Scalar("select min(ID) from I_ORDER_TASKS where TASK_TYPE = 'POSTALLPRICES'");
    EXPECT_TRUE(database_.Scalar("select ENDTEXT from I_ORDER_TASKS where ID = " + firstTask)
                    .starts_with("The DELETE of the store's prices had no certain answer (ResultCode=504"));
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов - пропущено (полная выгрузка не завершена)")));

    log_.Lines.clear();
    outcome = RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(outcome.FailedTasks.empty()) << FailedTasksText(outcome);
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["prices"].size(), 20u);
    EXPECT_EQ(database_.Scalar("select list(TASK_ID) from KV$PROT where METHOD = 'DELETE'"), firstTask + "," + firstTask)
        << "no DELETE but the first run's two attempts";
    EXPECT_NE(database_.Scalar("select ENDTEXT from I_ORDER_TASKS where ID = (select max(ID) from I_ORDER_TASKS "
                               "where TASK_TYPE = 'POSTALLPRICES')")
                  .find("The whole list was posted again, without a DELETE"),
              std::string::npos);
    EXPECT_FALSE(FullUploadUnfinished());
}

TEST_F(ExchangeCycle, TheFullUploadWaitsADayAfterAGoodOne)
{
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 14:07:09");
    // 1380 minutes is short of the 1440 of a day, so the full upload is skipped, but well past the
    // partial interval, so the partial one runs.
    AddPriceTask("POSTALLPRICES", 1, 23 * 60);
    std::string end = NewestEnd("'POSTALLPRICES'");
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов - пропущено (последняя выгрузка: ") + end + ")"));
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов...")));
    // The default of 0 lets an entry without the counter pass as "no deletion".
    EXPECT_EQ(sandbox_.State()["stores"][storeId_].value("price_deletions", 0), 0);

    // A failed full upload is no good one: the next cycle uploads in full.
    database_.Execute("delete from I_ORDER_TASKS");
    // An end only an hour ago would hold the full upload back if the time alone counted; ENDFLAG
    // -2 is what makes it due.
    AddPriceTask("POSTALLPRICES", -2, 60);
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов...")));
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["price_deletions"], 1);

    database_.Execute("delete from I_ORDER_TASKS");
    // 1441 minutes, one past a full day, so the good upload no longer holds back the next.
    AddPriceTask("POSTALLPRICES", 1, 24 * 60 + 1);
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов...")));
}

TEST_F(ExchangeCycle, ThePartialUploadCountsWholeMinutesOfTheInterval)
{
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 14:07:09");
    database_.SetParam("KV_PARTPRICES_INTERVAL", "30");
    // An hour is recent enough to keep the full upload out of the way and older than the 30-minute
    // interval, so the POSTPRICES row alone decides about the partial one.
    AddPriceTask("POSTALLPRICES", 1, 60);
    // 30 minutes and 59 seconds ago.
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT, ENDFLAG, ENDDT) values "
                      "(gen_id(gen_i_order_tasks_id, 1), 'POSTPRICES', 1, 'now', 1, "
                      "dateadd(-1859 second to cast('now' as timestamp)))");
    std::string end = NewestEnd("'POSTPRICES'");
    RunExchangeCycle(log_.Proc());
    // 1859 seconds are 30 whole minutes and 59 seconds over. The seconds are dropped, and 30 does
    // not exceed the interval of 30, so the upload is skipped.
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов - пропущено (последняя выгрузка: ") + end + ")"));

    // Moves the same row to 31 whole minutes, the first count above the interval.
    database_.Execute("update I_ORDER_TASKS set ENDDT = dateadd(-31 minute to cast('now' as timestamp)) "
                      "where TASK_TYPE = 'POSTPRICES'");
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов...")));
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов - ОК")));
}

TEST_F(ExchangeCycle, AServerClockAheadSkipsTheFullButNotThePartialUpload)
{
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 14:07:09");
    // Puts the end two hours into the future. The full upload takes that as less than a day ago
    // and waits; the partial one is not held back by it.
    AddPriceTask("POSTALLPRICES", 1, -120);
    RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов - пропущено (последняя выгрузка: ") +
                       NewestEnd("'POSTALLPRICES'") + ")"));
    EXPECT_TRUE(Logged(Win1251("частичная выгрузка прайсов...")));
}

TEST_F(ExchangeCycle, NoDeleteIsSentWhenTheFullUploadCouldNotRun)
{
    const std::string goodSql = database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_PRICESSQL'");
    const struct {
        const char* Name;
        const char* Key;
        std::string Value;
        const char* Message;
    } cases[] = {
        {"blank price query", "KORVANTIS_PRICESSQL", " ", "No KORVANTIS_PRICESSQL"},
        {"part size not a number", "KORVANTIS_PARTCOUNT", "many", "'many' is not a valid integer value"},
        {"price query failing", "KORVANTIS_PRICESSQL", "select * from NO_SUCH_VIEW where updatedt > :updatedt",
         "NO_SUCH_VIEW"},
        {"price query without updatedt", "KORVANTIS_PRICESSQL", "select * from V_KORVANTIS_PRICES", "updatedt"},
        {"price query without a column", "KORVANTIS_PRICESSQL",
         "select part_id, bcode_izg, sname, price, realquant, seria, updatedt from V_KORVANTIS_PRICES "
         "where updatedt > :updatedt",
         "sizg"},
    };
    for (const auto& testCase : cases) {
        database_.Execute("delete from I_ORDER_TASKS");
        database_.SetParam("KORVANTIS_PRICESSQL", goodSql.c_str());
        database_.SetParam("KORVANTIS_PARTCOUNT", "500");
        database_.SetParam(testCase.Key, testCase.Value.c_str());
        sandbox_.Reset();
        log_.Lines.clear();
        TCycleOutcome outcome = RunExchangeCycle(log_.Proc());

        EXPECT_EQ(sandbox_.State()["stores"].value(storeId_, json::object()).value("price_deletions", 0), 0)
            << testCase.Name;
        std::string task = database_.Scalar("select first 1 STATUS || '|' || ENDFLAG || '|' || ENDTEXT from "
                                            "I_ORDER_TASKS where TASK_TYPE = 'POSTALLPRICES' order by ID");
        EXPECT_TRUE(task.starts_with("1|-2|")) << testCase.Name << ": " << task;
        EXPECT_NE(task.find(testCase.Message), std::string::npos) << testCase.Name << ": " << task;
        ASSERT_FALSE(outcome.FailedTasks.empty()) << testCase.Name;
        EXPECT_EQ(outcome.FailedTasks.front().TaskType, "POSTALLPRICES");
        // The failure is logged right after the step, before its closing line.
        auto closing = std::find(log_.Lines.begin(), log_.Lines.end(), Win1251("полная выгрузка прайсов - ОШИБКА"));
        ASSERT_NE(closing, log_.Lines.begin()) << testCase.Name;
        EXPECT_TRUE((closing - 1)->starts_with(Win1251("ОШИБКА: POSTALLPRICES ("))) << *(closing - 1);
    }
}

TEST_F(ExchangeCycle, PricesTheMarketplaceDidNotTakeAreSentByTheNextCycle)
{
    sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503}});
    TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
    EXPECT_EQ(database_.Scalar("select coalesce(PARAM_VALUE, '<null>') from PARAMS where PARAM_ID = "
                               "'KORVANTIS_WB_UPDATEDT'"),
              "<null>");
    ASSERT_EQ(outcome.FailedTasks.size(), 1u) << "no partial upload while the full one is unfinished";
    EXPECT_EQ(outcome.FailedTasks[0].TaskType, "POSTALLPRICES");
    EXPECT_NE(outcome.FailedTasks[0].EndText.find("ResultCode=503"), std::string::npos);
    EXPECT_TRUE(Logged(Win1251("ОШИБКА: POSTALLPRICES (") + std::to_string(outcome.FailedTasks[0].TaskId) + "): " +
                       outcome.FailedTasks[0].EndText));
    EXPECT_TRUE(sandbox_.State()["stores"][storeId_]["prices"].empty());

    // The marketplace is back: the next cycle uploads in full and the mark ends as a clean run puts it.
    sandbox_.ClearFaults();
    log_.Lines.clear();
    outcome = RunExchangeCycle(log_.Proc());
    EXPECT_TRUE(outcome.FailedTasks.empty());
    EXPECT_TRUE(Logged(Win1251("полная выгрузка прайсов (продолжение незавершенной)...")));
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["prices"].size(), 20u);
    EXPECT_EQ(database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_WB_UPDATEDT'"),
              database_.Scalar("select substring(cast(max(UPDATEDT) as varchar(30)) from 1 for 19) from "
                               "V_KORVANTIS_PRICES"));
}

TEST_F(ExchangeCycle, ADeleteTheMarketplaceDidNotTakeSendsNoPart)
{
    sandbox_.InjectFault({{"path", "/exch/v1/prices"}, {"status", 503}, {"once", false}});
    TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
    ASSERT_FALSE(outcome.FailedTasks.empty());
    EXPECT_EQ(outcome.FailedTasks[0].TaskType, "POSTALLPRICES");
    EXPECT_EQ(outcome.FailedTasks[0].EndText, "The marketplace did not take the DELETE of the store's prices: "
                                              "ResultCode=503 (Service Unavailable) after 6 attempts; no part was sent");
    sandbox_.ClearFaults();
    // Counts by task ID, so that parts logged by another task of the same cycle, such as the
    // partial upload, do not disturb the result.
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where CMD = '/exch/v4/prices' and TASK_ID = " +
                               std::to_string(outcome.FailedTasks[0].TaskId)),
              "0");

    // Nothing to delete is no failure.
    sandbox_.InjectFault({{"path", "/exch/v1/prices"}, {"status", 404}});
    database_.Execute("delete from I_ORDER_TASKS");
    outcome = RunExchangeCycle(log_.Proc());
    // A 404 to the DELETE means that the store had no prices, so the upload goes on and sends all
    // 20, unlike after the 503 above.
    EXPECT_TRUE(outcome.FailedTasks.empty());
    EXPECT_EQ(sandbox_.State()["stores"][storeId_]["prices"].size(), 20u);
}

TEST_F(ExchangeCycle, ACycleCleansTheJournalOfRowsOlderThanItKeepsAfterItsWork)
{
    database_.SetParam("KV_JOURNAL_KEEP_DAYS", "30");
    database_.Execute("delete from KV$PROT");
    database_.Execute("insert into KV$PROT (ID, METHOD, CMD, STATUS, STARTDT, TASK_ID) values "
                      "(gen_id(gen_kv$prot_id, 1), 'GET', '/exch/v4/orders', 0, current_timestamp - 40, 0)");
    AddPriceTask("POSTPRICES", 1, 40 * 24 * 60);
    RunExchangeCycle(log_.Proc());

    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where STARTDT < current_timestamp - 30"), "0");
    EXPECT_EQ(database_.Scalar("select count(*) from I_ORDER_TASKS where ENDDT < current_timestamp - 30"), "0");
    EXPECT_NE(database_.Scalar("select count(*) from KV$PROT"), "0") << "this cycle's requests stay";
    EXPECT_TRUE(log_.Lines.back().starts_with(Win1251("очистка журнала (старше 30 дн., до "))) << log_.Lines.back();
    EXPECT_TRUE(log_.Lines.back().ends_with(Win1251("удалено строк KV$PROT: 1, заданий I_ORDER_TASKS: 1")))
        << log_.Lines.back();
}

TEST_F(ExchangeCycle, AMissingIntervalIsRaisedAfterTheGuardIsReleased)
{
    database_.SetParam("KV_PARTPRICES_INTERVAL", nullptr);
    // The error reaches the caller instead of being logged or kept in a task, and it comes while
    // the settings are read, before the upload steps begin.
    EXPECT_THROW(RunExchangeCycle(log_.Proc()), ConversionError);
    EXPECT_EQ(log_.Lines, std::vector<std::string>{Win1251("Чтение параметров...")});
    // Nobody holds the guard row any more.
    EXPECT_NO_THROW(database_.Execute("update I_ORDER_TASKS set STATUS = 0 where ID = -1"));
}

TEST_F(ExchangeCycle, WithoutAStoreIdentifierNothingIsSent)
{
    // A blank value counts as a missing one.
    database_.SetParam("KORVANTIS_STORE_UUID", " ");
    try {
        RunExchangeCycle(log_.Proc());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No KORVANTIS_STORE_UUID");
    }
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
    // The error breaks out inside the full upload, so its closing line and the later steps are
    // absent. A bad price query, by contrast, is recorded in the task and the cycle goes on.
    EXPECT_EQ(log_.Lines.back(), Win1251("полная выгрузка прайсов..."));
    EXPECT_NO_THROW(database_.Execute("update I_ORDER_TASKS set STATUS = 0 where ID = -1"));
}

TEST_F(ExchangeCycle, AHeldGuardEndsTheCycleWithOneLine)
{
    // Creates the row beforehand, so the clash below is between two updates of an existing row,
    // which is the conflict the expected message names.
    database_.Execute("update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)");
    // The lock needs a transaction of its own, hence a second connection.
    auto other = database_.Connection();
    auto holder = CreateQuery(*other);
    holder->SetSQL("update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)");
    // Left uncommitted on purpose: the row stays locked until the Commit further down.
    holder->ExecSQL();

    EXPECT_NO_THROW(RunExchangeCycle(log_.Proc()));
    ASSERT_EQ(log_.Lines.size(), 1u);
    // The database's error text is quoted in brackets and spans several lines, yet it makes up a
    // single log entry.
    EXPECT_TRUE(log_.Lines[0].starts_with(Win1251("Не завершен предыдущий процесс (") + "deadlock\r\n"))
        << log_.Lines[0];
    EXPECT_NE(log_.Lines[0].find("update conflicts with concurrent update"), std::string::npos) << log_.Lines[0];
    EXPECT_TRUE(log_.Lines[0].ends_with(")"));
    EXPECT_EQ(sandbox_.State()["request_count"], 0);

    // Ends the holder's transaction and frees the row, so the next cycle gets past the guard to
    // reading its parameters.
    holder->Transaction()->Commit();
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    EXPECT_EQ(log_.Lines.at(0), Win1251("Чтение параметров..."));
}

TEST_F(ExchangeCycle, AStepWhoseTaskFailedClosesWithItsErrorLineAndTheCycleNamesItsFailedTasks)
{
    const struct {
        const char* Name;
        json Fault;
        std::vector<std::string> FailedTypes;
        std::vector<const char*> Lines;
    } cases[] = {
        {"prices not taken",
         {{"path", "/exch/v4/prices"}, {"method", "POST"}, {"once", false}, {"status", 503}},
         {"POSTALLPRICES"},
         {"полная выгрузка прайсов - ОШИБКА", "частичная выгрузка прайсов - пропущено (полная выгрузка не завершена)",
          "получение заказов - ОК", "выполнение заданий - ОК"}},
        {"the marketplace away for orders",
         {{"path", "/exch/v4/orders"}, {"method", "GET"}, {"once", false}, {"drop", true}},
         {"GETORDERS"},
         {"полная выгрузка прайсов - ОК", "получение заказов - ОШИБКА", "выполнение заданий - ОК"}},
        {"one part of two refused: a warning, no failure",
         {{"path", "/exch/v4/prices"}, {"method", "POST"}, {"status", 422}},
         {},
         {"полная выгрузка прайсов - ОК", "получение заказов - ОК", "выполнение заданий - ОК"}},
        {"a status change refused",
         {{"path", "/exch/v4/orders"}, {"method", "POST"}, {"once", false}, {"status", 400}},
         {"SET_ORDER_STATUS"},
         {"полная выгрузка прайсов - ОК", "получение заказов - ОК", "выполнение заданий - ОШИБКА"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        database_.Execute("delete from I_ORDER_TASKS");
        RemoveFullUploadJob();
        database_.SetParam("KORVANTIS_WB_UPDATEDT", nullptr);
        database_.SetParam("KORVANTIS_PARTCOUNT", "10");
        database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (gen_id("
                          "gen_i_order_tasks_id, 1), 'SET_ORDER_STATUS', 'id=501' || ascii_char(10) || 'status_id=2', 0)");
        sandbox_.Reset();
        sandbox_.InjectFault(testCase.Fault);
        log_.Lines.clear();
        const TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
        sandbox_.ClearFaults();

        std::vector<std::string> failedTypes;
        std::string named;
        for (const TTaskEnd& failure : outcome.FailedTasks) {
            failedTypes.push_back(failure.TaskType);
            named += (named.empty() ? "" : ", ") + failure.TaskType + " (" + std::to_string(failure.TaskId) + ")";
        }
        EXPECT_EQ(failedTypes, testCase.FailedTypes);
        for (const char* line : testCase.Lines) {
            EXPECT_TRUE(Logged(Win1251(line))) << line;
        }
        EXPECT_FALSE(outcome.Stopped);
        EXPECT_EQ(CycleClosingLine(outcome),
                  named.empty() ? "-------KORVANTIS_MAIN - OK" : Win1251("-------KORVANTIS_MAIN - ОШИБКА: ") + named);
        // A refused part is a warning, logged before its step's closing line, which stays "- ОК".
        const auto warning = std::find_if(log_.Lines.begin(), log_.Lines.end(), [](const std::string& line) {
            return line.starts_with(Win1251("ПРЕДУПРЕЖДЕНИЕ: POSTALLPRICES ("));
        });
        EXPECT_EQ(warning != log_.Lines.end(), testCase.FailedTypes.empty());
        if (warning != log_.Lines.end()) {
            EXPECT_EQ(*(warning + 1), Win1251("полная выгрузка прайсов - ОК"));
        }
    }
    database_.SetParam("KORVANTIS_PARTCOUNT", "500");

    // Every task ended 1: the cycle is OK.
    database_.Execute("delete from I_ORDER_TASKS");
    const TCycleOutcome good = RunExchangeCycle(log_.Proc());
    EXPECT_EQ(CycleClosingLine(good), "-------KORVANTIS_MAIN - OK");
    TCycleOutcome stopped = good;
    stopped.Stopped = true;
    stopped.FailedTasks.push_back({"GETORDERS", 7, -2, "stopped"});
    EXPECT_EQ(CycleClosingLine(stopped), Win1251("-------KORVANTIS_MAIN - остановлен"));
}

TEST_F(ExchangeCycle, AGuardStatementFailingForAnotherCauseIsTheCyclesOwnError)
{
    // The guard's write meets an error of the database that is no lock conflict.
    database_.Execute("create exception E_GUARD_REFUSED 'the guard row is refused here'");
    database_.Execute("create trigger T_GUARD_REFUSED for I_ORDER_TASKS before insert or update as "
                      "begin if (new.ID = -1) then exception E_GUARD_REFUSED; end");
    try {
        RunExchangeCycle(log_.Proc());
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("the guard row is refused here"), std::string::npos) << error.what();
    }
    for (const std::string& line : log_.Lines) {
        EXPECT_FALSE(line.starts_with(Win1251("Не завершен предыдущий процесс"))) << line;
    }
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
    database_.Execute("drop trigger T_GUARD_REFUSED");
    database_.Execute("drop exception E_GUARD_REFUSED");
}

TEST_F(ExchangeCycle, WorkCutOffByACrashIsEndedOnceAndTheStatusChangeIsSentAgain)
{
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-03-05 14:07:09");
    AddPriceTask("POSTALLPRICES", 1, 60);
    // What a killed cycle leaves: its order import taken without an end, and a status change
    // taken an hour ago for its POST.
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS, STARTDT) values (7001, 'GETORDERS', 1, "
                      "dateadd(-61 minute to cast('now' as timestamp)))");
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (7002, "
                      "'SET_ORDER_STATUS', 'id=501' || ascii_char(10) || 'status_id=2', 1, "
                      "dateadd(-60 minute to cast('now' as timestamp)))");
    const std::string taken = database_.Scalar("select STARTDT from I_ORDER_TASKS where ID = 7002");

    const TCycleOutcome outcome = RunExchangeCycle(log_.Proc());
    EXPECT_EQ(database_.Scalar("select STATUS || '|' || ENDFLAG || '|' || ENDTEXT from I_ORDER_TASKS where ID = 7001"),
              "1|-2|interrupted: the service stopped or crashed during the run");
    EXPECT_EQ(std::count(log_.Lines.begin(), log_.Lines.end(),
                         Win1251("ОШИБКА: GETORDERS (7001): interrupted: the service stopped or crashed during the run")),
              1);
    EXPECT_EQ(std::count(log_.Lines.begin(), log_.Lines.end(),
                         Win1251("ПРЕДУПРЕЖДЕНИЕ: SET_ORDER_STATUS (7002): interrupted: the service stopped or crashed "
                                 "while it was sent; it is sent again")),
              1);
    // The change went out again and ended as any other, its wait counted from when it was first taken.
    ASSERT_EQ(sandbox_.State()["status_changes"].size(), 1u);
    EXPECT_TRUE(Logged("  7002 - OK"));
    EXPECT_EQ(database_.Scalar("select STATUS || '|' || ENDFLAG from I_ORDER_TASKS where ID = 7002"), "1|1");
    EXPECT_EQ(database_.Scalar("select STARTDT from I_ORDER_TASKS where ID = 7002"), taken);
    // Ended before this cycle's own work, they are no failure of it.
    EXPECT_TRUE(outcome.FailedTasks.empty());

    // Nothing is ended or sent twice.
    log_.Lines.clear();
    RunExchangeCycle(log_.Proc());
    for (const std::string& line : log_.Lines) {
        EXPECT_EQ(line.find("interrupted"), std::string::npos) << line;
    }
    EXPECT_EQ(sandbox_.State()["status_changes"].size(), 1u);
}

// An office that lets the pharmacy out only through its proxy: the marketplace's port is
// reached through the proxy alone, which asks for a user and password.
TEST_F(ExchangeCycle, AWholeCycleRunsThroughTheProxyWhileTheDirectWayIsClosed)
{
    const int hidden = testing::FreeLoopbackPort();
    testing::ForwardProxy proxy({.User = "office", .Password = "pr0xy-secret", .PortMap = {{hidden, sandbox_.Port()}}});
    database_.SetParam("KORVANTIS_URL", ("http://127.0.0.1:" + std::to_string(hidden)).c_str());
    sandbox_.SeedOrders(storeId_, json::array({{{"id", 501}, {"fio", "Petrov"}, {"status_id", 1},
                                                {"creation_date", 1709629200}, {"total_amount", 10},
                                                {"items", json::array({{{"id", 1}, {"item_id", "100001"},
                                                                        {"quantity", 1}, {"price", 10}}})}}}));
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (1000, 'SET_ORDER_STATUS', "
                      "'id=501' || ascii_char(13) || ascii_char(10) || 'status_id=2', 0)");
    MarketplaceTransport.Proxy = proxy.Url("office:pr0xy-secret");

    const TCycleOutcome outcome = RunExchangeCycle(log_.Proc());

    EXPECT_TRUE(outcome.FailedTasks.empty()) << Joined(log_.Lines);
    const json state = sandbox_.State();
    EXPECT_EQ(state["stores"][storeId_]["price_deletions"], 1);
    EXPECT_EQ(state["stores"][storeId_]["prices"].size(), 20u);
    EXPECT_EQ(state["stores"][storeId_]["exported_orders"].size(), 1u);
    EXPECT_EQ(state["status_changes"].size(), 1u);
    // Every request went through the proxy: the DELETE, the part, the orders, their mark, the status.
    const std::vector<std::string> relayed = proxy.Requests();
    ASSERT_EQ(relayed.size(), 5u);
    EXPECT_TRUE(relayed[0].starts_with("DELETE http://127.0.0.1:" + std::to_string(hidden) + "/exch/v1/prices?mc="))
        << relayed[0];
    EXPECT_EQ(proxy.AuthenticationRefusals(), 0);
}

// A proxy that refuses the service's user keeps the work waiting and says so, its password hidden.
TEST_F(ExchangeCycle, AProxyThatRefusesKeepsTheStatusChangeWaitingAndNeverShowsItsPassword)
{
    testing::ForwardProxy proxy({.User = "office", .Password = "pr0xy-secret", .PortMap = {}});
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (1000, 'SET_ORDER_STATUS', "
                      "'id=501' || ascii_char(13) || ascii_char(10) || 'status_id=2', 0)");
    MarketplaceTransport.Proxy = proxy.Url("office:wrong-secret");
    MarketplaceTransport.Attempts = 1;

    RunExchangeCycle(log_.Proc());

    const std::string logged = Joined(log_.Lines);
    EXPECT_NE(logged.find("The proxy http://office:***@127.0.0.1:" + std::to_string(proxy.Port()) +
                          " asks for a user name and password"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("To do: give the proxy's user and password"), std::string::npos) << logged;
    const std::string journal = database_.Scalar("select list(ENDTEXT, '|') from KV$PROT");
    EXPECT_NE(journal.find("asks for a user name and password"), std::string::npos) << journal;
    for (const std::string& text : {logged, journal, database_.Scalar("select list(ENDTEXT, '|') from I_ORDER_TASKS")}) {
        EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
    }
    EXPECT_NE(database_.Scalar("select coalesce(ENDFLAG, 0) from I_ORDER_TASKS where ID = 1000"), "-2")
        << "a failure on the way is no verdict of the marketplace";
    EXPECT_EQ(sandbox_.State()["request_count"], 0);
}

}  // namespace
}  // namespace korvantis
