#include "engine/JournalRetention.h"

#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/Journal.h"
#include "engine/Params.h"
#include "platform/StopRequest.h"

#include <string>

namespace korvantis {

namespace {

const char* kOldestProtocolSql = "select first 1 STARTDT as OLDEST from KV$PROT order by ID";
// The tasks the engine writes for itself; the run guard row never ends, so it is never among them.
const char* kEngineTaskTypes = "TASK_TYPE in ('POSTALLPRICES','POSTPRICES','GETORDERS') and ENDFLAG is not null";

std::string OldestTaskSql()
{
    return std::string("select first 1 ENDDT as OLDEST from I_ORDER_TASKS where ") + kEngineTaskTypes + " order by ID";
}

// Oldest first, by the key, so that the server walks the primary key and stops at the batch.
std::string DeleteProtocolSql(std::int32_t batchRows)
{
    return "delete from KV$PROT where STARTDT < :cutoff order by ID rows " + std::to_string(batchRows);
}

std::string DeleteTasksSql(std::int32_t batchRows)
{
    return std::string("delete from I_ORDER_TASKS where ") + kEngineTaskTypes + " and ENDDT < :cutoff order by ID rows " +
           std::to_string(batchRows);
}

constexpr double kDayOfSlack = 1;

// The first row's OLDEST, or nothing when the table has no such row (or its time is null).
std::optional<DateTime> Oldest(TIBQuery& query, const std::string& sql)
{
    query.Close();
    query.SetSQL(sql);
    query.Open();
    std::optional<DateTime> oldest;
    if (!query.Eof() && !query.FieldByName("OLDEST").IsNull()) {
        oldest = query.FieldByName("OLDEST").AsDateTime();
    }
    query.Close();
    return oldest;
}

// Deletes in batches, each committed at once; gives the rows deleted, and whether the bounds
// (or a stop request) left old rows behind.
std::uint64_t DeleteInBatches(TIBQuery& query, const std::string& sql, DateTime cutoff, TJournalCleanupBounds bounds,
                              bool& rowsLeft)
{
    query.Close();
    query.SetSQL(sql);
    std::uint64_t deleted = 0;
    for (std::int32_t batch = 0; batch < bounds.Batches; ++batch) {
        if (StopRequested()) {
            rowsLeft = true;
            return deleted;
        }
        query.ParamByName("cutoff").SetDateTime(cutoff);
        query.ExecSQL();
        const std::uint64_t rows = query.RowsAffected();
        query.Transaction()->Commit();
        deleted += rows;
        if (rows < static_cast<std::uint64_t>(bounds.BatchRows)) {
            return deleted;
        }
    }
    rowsLeft = true;
    return deleted;
}

}  // namespace

std::int32_t JournalKeepDays(std::string_view value)
{
    return WholeNumberSetting(kJournalKeepDaysKey, value, kDefaultJournalKeepDays, "days");
}

TJournalCleanup CleanUpJournal(TIBDatabase& database, const TLogProc& log, TJournalCleanupBounds bounds)
{
    TJournalCleanup cleanup;
    auto query = CreateQuery(database);
    // Each batch commits on its own; what an error leaves uncommitted is undone.
    const TTransactionGuard unfinished(*query->Transaction());
    OpenParams(*query, {{kJournalKeepDaysKey}});
    const std::int32_t keepDays = JournalKeepDays(query->FieldByName(kJournalKeepDaysKey).AsString());
    query->Close();
    if (keepDays == 0) {
        return cleanup;
    }
    const DateTime cutoff{ServerNow(*query).Days - keepDays};

    // A table is cleaned once it holds a row a day older than it keeps: about once a day.
    const auto due = [&](const std::string& sql) {
        const std::optional<DateTime> oldest = Oldest(*query, sql);
        return oldest && oldest->Days < cutoff.Days - kDayOfSlack;
    };
    const bool protocolDue = due(kOldestProtocolSql);
    const bool tasksDue = due(OldestTaskSql());
    query->Transaction()->Commit();
    if (!protocolDue && !tasksDue) {
        return cleanup;
    }
    cleanup.Ran = true;
    if (protocolDue) {
        cleanup.ProtocolRows = DeleteInBatches(*query, DeleteProtocolSql(bounds.BatchRows), cutoff, bounds,
                                               cleanup.RowsLeft);
    }
    if (tasksDue) {
        cleanup.TaskRows = DeleteInBatches(*query, DeleteTasksSql(bounds.BatchRows), cutoff, bounds, cleanup.RowsLeft);
    }
    log(EngineText("очистка журнала (старше ") + std::to_string(keepDays) + EngineText(" дн., до ") +
        FormatDateTime("dd.mm.yyyy hh:nn:ss", cutoff) + EngineText(") - ОК: удалено строк KV$PROT: ") +
        std::to_string(cleanup.ProtocolRows) + EngineText(", заданий I_ORDER_TASKS: ") +
        std::to_string(cleanup.TaskRows) +
        (cleanup.RowsLeft ? EngineText("; остальное - в следующем цикле") : std::string()));
    return cleanup;
}

TJournalSize ReadJournalSize(TIBQuery& query)
{
    query.Close();
    query.SetSQL("select (select count(*) from KV$PROT) as REQUESTS, (select count(*) from I_ORDER_TASKS) as TASKS, "
                 "(select min(STARTDT) from KV$PROT) as OLDEST_REQUEST, (select min(STARTDT) from I_ORDER_TASKS) as "
                 "OLDEST_TASK from rdb$database");
    query.Open();
    TJournalSize size;
    size.RequestRows = query.FieldByName("REQUESTS").AsInt64();
    size.TaskRows = query.FieldByName("TASKS").AsInt64();
    for (const char* column : {"OLDEST_REQUEST", "OLDEST_TASK"}) {
        const TField& oldest = query.FieldByName(column);
        if (!oldest.IsNull() && (!size.Oldest || oldest.AsDateTime() < *size.Oldest)) {
            size.Oldest = oldest.AsDateTime();
        }
    }
    query.Close();
    return size;
}

std::vector<TStatementText> JournalRetentionStatements()
{
    const TJournalCleanupBounds bounds;
    return {{"the oldest request row", kOldestProtocolSql},
            {"the oldest ended task of the exchange", OldestTaskSql()},
            {"old request rows deleted", DeleteProtocolSql(bounds.BatchRows)},
            {"old ended tasks deleted", DeleteTasksSql(bounds.BatchRows)}};
}

}  // namespace korvantis
