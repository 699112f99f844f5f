// How long the journal keeps its rows: what a clean-up deletes, what it never touches, when
// it runs, and that it works in bounded batches.

#include "engine/JournalRetention.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using testing::EngineDatabase;
using testing::LogCollector;
using testing::TestDatabase;

class JournalRetention : public ::testing::Test {
protected:
    JournalRetention() : connection_(database_.Connection()), engine_(*connection_) {}

    // A request row started the given days ago, named by its CMD.
    void AddRequest(const std::string& name, double daysAgo)
    {
        database_.Execute("insert into KV$PROT (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, TASK_ID, ENDFLAG, ENDDT) "
                          "values (gen_id(gen_kv$prot_id, 1), 'POST', '" + name + "', '', 0, current_timestamp - " +
                          std::to_string(daysAgo) + ", 0, 1, current_timestamp - " + std::to_string(daysAgo) + ")");
    }

    // A task row of the type started the given days ago, ended then unless open, named by its SENDDATA.
    void AddTask(const std::string& type, const std::string& name, double daysAgo, bool ended = true)
    {
        const std::string at = "current_timestamp - " + std::to_string(daysAgo);
        database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT, ENDFLAG, ENDDT) "
                          "values (gen_id(gen_i_order_tasks_id, 1), '" + type + "', '" + name + "', 1, " + at + ", " +
                          (ended ? "1, " + at : std::string("null, null")) + ")");
    }

    // The journal of a few years' work, oldest first as its IDs go.
    void AddJournal()
    {
        database_.Execute("delete from KV$PROT");
        database_.Execute("delete from I_ORDER_TASKS");
        database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN', 0)");
        AddRequest("r400", 400);
        AddTask("SET_ORDER_STATUS", "status400", 400);
        AddTask("POSTALLPRICES", "full200", 200);
        AddTask("GETORDERS", "cutoff200", 200, false);
        AddRequest("r100", 100);
        AddTask("POSTPRICES", "partial95", 95);
        AddRequest("r91", 91.5);
        AddTask("GETORDERS", "orders50", 50);
        AddRequest("r50", 50);
        AddRequest("r1", 1);
    }

    std::string Requests() { return Names("select CMD from KV$PROT order by ID"); }
    std::string Tasks() { return Names("select coalesce(SENDDATA, TASK_TYPE) from I_ORDER_TASKS order by ID"); }

    std::string Names(const std::string& sql)
    {
        std::string names;
        for (const std::string& name : database_.Column(sql)) {
            names += (names.empty() ? "" : " ") + name;
        }
        return names;
    }

    TestDatabase database_;
    std::unique_ptr<TIBDatabase> connection_;
    EngineDatabase engine_;
    LogCollector log_;
};

TEST_F(JournalRetention, OldRowsGoAndThePharmacysTasksOpenTasksAndTheGuardStay)
{
    const struct {
        const char* KeepDays;
        const char* Requests;
        const char* Tasks;
        std::uint64_t RequestsDeleted;
        std::uint64_t TasksDeleted;
    } cases[] = {
        {nullptr, "r50 r1", "KORVANTIS_MAIN status400 cutoff200 orders50", 3, 2},
        {"", "r50 r1", "KORVANTIS_MAIN status400 cutoff200 orders50", 3, 2},
        {" 90 ", "r50 r1", "KORVANTIS_MAIN status400 cutoff200 orders50", 3, 2},
        {"30", "r1", "KORVANTIS_MAIN status400 cutoff200", 4, 3},
        {"150", "r100 r91 r50 r1", "KORVANTIS_MAIN status400 cutoff200 partial95 orders50", 1, 1},
        {"0", "r400 r100 r91 r50 r1", "KORVANTIS_MAIN status400 full200 cutoff200 partial95 orders50", 0, 0},
    };
    for (const auto& testCase : cases) {
        const std::string name = testCase.KeepDays == nullptr ? "<not set>" : testCase.KeepDays;
        AddJournal();
        database_.SetParam("KV_JOURNAL_KEEP_DAYS", testCase.KeepDays);
        log_.Lines.clear();
        const TJournalCleanup cleanup = CleanUpJournal(*connection_, log_.Proc());

        EXPECT_EQ(Requests(), testCase.Requests) << name;
        EXPECT_EQ(Tasks(), testCase.Tasks) << name;
        EXPECT_EQ(cleanup.ProtocolRows, testCase.RequestsDeleted) << name;
        EXPECT_EQ(cleanup.TaskRows, testCase.TasksDeleted) << name;
        EXPECT_FALSE(cleanup.RowsLeft) << name;
        if (testCase.RequestsDeleted + testCase.TasksDeleted == 0) {
            EXPECT_FALSE(cleanup.Ran) << name;
            EXPECT_TRUE(log_.Lines.empty()) << name;
            continue;
        }
        ASSERT_EQ(log_.Lines.size(), 1u) << name;
        const std::string& line = log_.Lines[0];
        EXPECT_TRUE(line.starts_with(testing::Win1251("очистка журнала (старше "))) << line;
        EXPECT_TRUE(line.ends_with(testing::Win1251(") - ОК: удалено строк KV$PROT: ") +
                                   std::to_string(testCase.RequestsDeleted) +
                                   testing::Win1251(", заданий I_ORDER_TASKS: ") +
                                   std::to_string(testCase.TasksDeleted)))
            << line;
    }
}

TEST_F(JournalRetention, ACleanUpRunsOnlyOnceTheJournalHoldsRowsADayOlderThanItKeeps)
{
    database_.Execute("delete from KV$PROT");
    database_.Execute("delete from I_ORDER_TASKS");
    AddRequest("r90.5", 90.5);
    AddTask("GETORDERS", "orders90.5", 90.5);
    AddRequest("r2", 2);
    const TJournalCleanup early = CleanUpJournal(*connection_, log_.Proc());
    EXPECT_FALSE(early.Ran);
    EXPECT_TRUE(log_.Lines.empty());
    EXPECT_EQ(Requests(), "r90.5 r2");
    EXPECT_EQ(Tasks(), "orders90.5");

    // A day passes for the requests: their oldest is now a day older than the journal keeps,
    // and what is past the 90 days goes.
    database_.Execute("update KV$PROT set STARTDT = STARTDT - 1");
    AddRequest("r89.9", 89.9);
    const TJournalCleanup due = CleanUpJournal(*connection_, log_.Proc());
    EXPECT_TRUE(due.Ran);
    EXPECT_EQ(due.ProtocolRows, 1u);
    EXPECT_EQ(Requests(), "r2 r89.9");
    EXPECT_EQ(Tasks(), "orders90.5") << "the tasks hold no row a day older than kept: not yet their turn";
}

TEST_F(JournalRetention, ALongJournalGoesInBoundedBatchesAndTheRestWithTheNextCleanUp)
{
    database_.Execute("delete from KV$PROT");
    for (int row = 0; row < 5; ++row) {
        AddRequest("old" + std::to_string(row), 200 - row);
    }
    AddRequest("new", 1);
    const TJournalCleanupBounds bounds{2, 2};
    const TJournalCleanup first = CleanUpJournal(*connection_, log_.Proc(), bounds);
    EXPECT_EQ(first.ProtocolRows, 4u);
    EXPECT_TRUE(first.RowsLeft);
    EXPECT_EQ(Requests(), "old4 new");
    ASSERT_EQ(log_.Lines.size(), 1u);
    EXPECT_TRUE(log_.Lines[0].ends_with(testing::Win1251("; остальное - в следующем цикле"))) << log_.Lines[0];

    const TJournalCleanup second = CleanUpJournal(*connection_, log_.Proc(), bounds);
    EXPECT_EQ(second.ProtocolRows, 1u);
    EXPECT_FALSE(second.RowsLeft);
    EXPECT_EQ(Requests(), "new");
}

TEST_F(JournalRetention, AKeepingTimeThatIsNoWholeNumberOfDaysIsRaisedAndDeletesNothing)
{
    AddJournal();
    for (const char* value : {"ninety", "-1", "1.5", "99999999999"}) {
        database_.SetParam("KV_JOURNAL_KEEP_DAYS", value);
        try {
            CleanUpJournal(*connection_, log_.Proc());
            ADD_FAILURE() << value << ": no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), "KV_JOURNAL_KEEP_DAYS '" + std::string(value) +
                                        "' is not a whole number of days (0 or more)");
        }
    }
    EXPECT_EQ(Requests(), "r400 r100 r91 r50 r1");
}

}  // namespace
}  // namespace korvantis
