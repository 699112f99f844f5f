// Task and protocol rows: what each journal write stores, and that it is committed at once,
// independently of the caller's work.

#include "common/QueryFactory.h"
#include "engine/Journal.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using testing::EngineDatabase;
using testing::TestDatabase;

// The journal functions take no connection argument: they work through the EngineDatabase object
// built on connection_. Rows are checked through database_ instead, so an uncommitted write would
// not be seen.
class Journal : public ::testing::Test {
protected:
    Journal() : connection_(database_.Connection()), engine_(*connection_) {}

    // One row of a table as "column=value" texts, read through a connection of its own.
    std::string Row(const std::string& table, std::int64_t id, const std::string& columns)
    {
        return database_.Scalar("select " + columns + " from " + table + " where ID = " + std::to_string(id));
    }

    // engine_ is built on *connection_, which comes from database_, so the members must stay in
    // this order.
    TestDatabase database_;
    std::unique_ptr<TIBDatabase> connection_;
    EngineDatabase engine_;
};

// Texts of nullable columns, with NULL told apart from an empty text.
const char* kTaskColumns =
    "TASK_TYPE || '|' || coalesce('[' || SENDDATA || ']', '<null>') || '|' || STATUS || '|' || "
    "trim(iif(STARTDT is null, 'no start', 'started')) || '|' || coalesce(ENDFLAG, '<null>') || '|' || "
    "coalesce('[' || ENDTEXT || ']', '<null>') || '|' || trim(iif(ENDDT is null, 'open', 'ended'))";

// Concatenating a NULL makes the whole SQL text NULL, so the nullable columns go through coalesce.
// The trim removes the blanks that iif adds when its two literals differ in length, such as 'open'
// beside 'ended'.
const char* kProtocolColumns =
    "METHOD || '|' || CMD || '|' || coalesce('[' || SENDDATA || ']', '<null>') || '|' || STATUS || '|' || "
    "TASK_ID || '|' || coalesce(ENDFLAG, '<null>') || '|' || coalesce('[' || ENDTEXT || ']', '<null>') || '|' || "
    "trim(iif(ENDDT is null, 'open', 'ended')) || '|' || trim(iif(STARTDT is null, 'no start', 'started'))";

TEST_F(Journal, CreateTaskStoresATakenTaskWithEmptyTextsNotNull)
{
    std::int64_t first = CreateTask("POSTALLPRICES", "", 1);
    std::int64_t second = CreateTask("GETORDERS", "data", 0);
    EXPECT_GT(second, first);
    // The third argument lands in STATUS, and the start time is set at creation even when that is
    // 0, as the second row shows. The end columns stay NULL until the task is finished.
    EXPECT_EQ(Row("I_ORDER_TASKS", first, kTaskColumns), "POSTALLPRICES|[]|1|started|<null>|<null>|open");
    EXPECT_EQ(Row("I_ORDER_TASKS", second, kTaskColumns), "GETORDERS|[data]|0|started|<null>|<null>|open");
}

TEST_F(Journal, FinishAndStartUpdateOnlyTheirColumns)
{
    std::int64_t id = CreateTask("POSTPRICES", "", 1);
    FinishTask(-2, "", id);
    EXPECT_EQ(Row("I_ORDER_TASKS", id, kTaskColumns), "POSTPRICES|[]|1|started|-2|[]|ended");
    // Finishing a finished task is allowed: the second outcome replaces the first, -2 with an
    // empty text becoming 1 with 'answer', while the type, data and status keep their values.
    FinishTask(1, "answer", id);
    EXPECT_EQ(Row("I_ORDER_TASKS", id, kTaskColumns), "POSTPRICES|[]|1|started|1|[answer]|ended");

    // Inserted directly, because CreateTask would already fill the start time. StartTask then has
    // both changes to make: STATUS from 0 to 1 and a start time.
    database_.Execute("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values "
                      "(900, 'SET_ORDER_STATUS', 'order_id=1', 0)");
    StartTask(900);
    EXPECT_EQ(Row("I_ORDER_TASKS", 900, kTaskColumns), "SET_ORDER_STATUS|[order_id=1]|1|started|<null>|<null>|open");
}

TEST_F(Journal, UpdatesOfAMissingIdChangeNothingAndRaiseNothing)
{
    std::string before = database_.Scalar("select count(*) from I_ORDER_TASKS");
    EXPECT_NO_THROW(StartTask(123456));
    EXPECT_NO_THROW(FinishTask(1, "x", 123456));
    EXPECT_NO_THROW(CloseProtocolEntry(1, "x", 123456));
    // An update that matches no row is no error in SQL. The unchanged count shows that no row was
    // inserted in its place either.
    EXPECT_EQ(database_.Scalar("select count(*) from I_ORDER_TASKS"), before);
    EXPECT_EQ(database_.Scalar("select count(*) from I_ORDER_TASKS where ID = 123456"), "0");
}

TEST_F(Journal, ProtocolRowsOpenWithTaskZeroAndCloseWithTheirOutcome)
{
    std::int64_t id = OpenProtocolEntry("GET", "/exch/v4/orders", "{\"store_id\": \"s\"}", 0);
    // A request outside any task stores the number 0 in TASK_ID, not NULL; a NULL would turn the
    // whole compared text into NULL.
    EXPECT_EQ(Row("KV$PROT", id, kProtocolColumns), "GET|/exch/v4/orders|[{\"store_id\": \"s\"}]|0|0|<null>|<null>|open|started");
    CloseProtocolEntry(-1, "ResultCode=201 (Created)\r\n", id);
    // Closing fills the flag, text and end time and leaves the request columns and STATUS as they
    // were opened. The line break inside the text is kept.
    EXPECT_EQ(Row("KV$PROT", id, kProtocolColumns),
              "GET|/exch/v4/orders|[{\"store_id\": \"s\"}]|0|0|-1|[ResultCode=201 (Created)\r\n]|ended|started");

    std::int64_t task = CreateTask("GETORDERS", "", 1);
    std::int64_t next = OpenProtocolEntry("POST", "/exch/v4/orders/exported", "", task);
    EXPECT_GT(next, id);
    EXPECT_EQ(Row("KV$PROT", next, kProtocolColumns),
              "POST|/exch/v4/orders/exported|[]|0|" + std::to_string(task) + "|<null>|<null>|open|started");
}

TEST_F(Journal, IdsKeepComingAfterTheConnectionClosesAndFromAnotherDatabase)
{
    std::int64_t first = OpenProtocolEntry("GET", "/exch/v4/orders", "", 0);
    connection_->Close();
    std::int64_t afterClose = OpenProtocolEntry("GET", "/exch/v4/orders", "", 0);
    // Closing the connection object does not stop the journal: the next write succeeds and takes
    // the very next id.
    EXPECT_EQ(afterClose, first + 1);

    TestDatabase other;
    // A distant generator value shows which database the id came from: 5000 gives 5001 there,
    // whereas the first database is still at low numbers.
    other.Execute("set generator gen_kv$prot_id to 5000");
    {
        auto otherConnection = other.Connection();
        EngineDatabase otherEngine(*otherConnection);
        std::int64_t there = OpenProtocolEntry("POST", "/exch/v4/prices", "", 0);
        EXPECT_EQ(there, 5001);
        EXPECT_EQ(other.Scalar("select count(*) from KV$PROT where ID = 5001"), "1");
    }
    // Once its connection object is gone, a new connection to the same database goes on.
    connection_.reset();
    connection_ = database_.Connection();
    // engine_ was built on the connection object that has just been destroyed, so a new
    // EngineDatabase has to be made on the new connection before the next write.
    EngineDatabase reconnected(*connection_);
    std::int64_t back = OpenProtocolEntry("GET", "/exch/v4/orders", "", 0);
    // The id follows on from afterClose: the counter lives in the database, and neither the new
    // connection nor the 5001 taken elsewhere disturbs it.
    EXPECT_EQ(back, afterClose + 1);
    EXPECT_EQ(Row("KV$PROT", back, "CMD"), "/exch/v4/orders");
}

TEST_F(Journal, RowsAreCommittedAtOnceWhateverHappensToTheCallersWork)
{
    auto work = CreateQuery(*connection_);
    work->SetSQL("update PARAMS set PARAM_VALUE = 'changed' where PARAM_ID = 'KORVANTIS_PARTCOUNT'");
    // Opens a change on the same connection object and leaves it uncommitted while the journal
    // writes, so the rollback below could take the journal rows with it if they shared its
    // transaction.
    work->ExecSQL();

    std::int64_t task = CreateTask("GETORDERS", "", 1);
    std::int64_t request = OpenProtocolEntry("GET", "/exch/v4/orders", "", task);
    work->Transaction()->Rollback();

    EXPECT_EQ(database_.Scalar("select count(*) from I_ORDER_TASKS where ID = " + std::to_string(task)), "1");
    EXPECT_EQ(database_.Scalar("select count(*) from KV$PROT where ID = " + std::to_string(request)), "1");
    // The caller's own change must be gone; otherwise the surviving journal rows would prove
    // nothing about separate transactions.
    EXPECT_NE(database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_PARTCOUNT'"), "changed");
}

TEST_F(Journal, AFailedInsertIsRaisedAndLeavesAGapInTheIds)
{
    std::int64_t first = CreateTask("GETORDERS", "", 1);
    // A task type longer than its column makes the insert fail after the generator moved.
    EXPECT_THROW(CreateTask(std::string(300, 'X'), "", 1), DatabaseError);
    std::int64_t next = CreateTask("GETORDERS", "", 1);
    // A generator is not rolled back with the failed insert: after first, the failed call used up
    // first + 1, so the next task gets first + 2.
    EXPECT_EQ(next, first + 2);
}

TEST_F(Journal, AWriteOnARowHeldByAnotherTransactionFailsAtOnce)
{
    std::int64_t id = CreateTask("SET_ORDER_STATUS", "", 0);
    auto other = database_.Connection();
    auto holder = CreateQuery(*other);
    holder->SetSQL("update I_ORDER_TASKS set STATUS = 0 where ID = " + std::to_string(id));
    // The uncommitted update keeps the row locked until the commit below.
    holder->ExecSQL();

    // The conflict must be raised and not waited out: the holder commits later on this same
    // thread, so a write that waited for it would hang the test.
    EXPECT_THROW(FinishTask(1, "", id), LockConflictError);
    holder->Transaction()->Commit();
    // The same call succeeds once the lock is gone, so the failure came from the lock and not from
    // the row.
    EXPECT_NO_THROW(FinishTask(1, "", id));
}

}  // namespace
}  // namespace korvantis
