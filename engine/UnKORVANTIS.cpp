#include "engine/UnKORVANTIS.h"

#include "common/QueryFactory.h"
#include "platform/StopRequest.h"

#include <cmath>
#include <cstdint>
#include <exception>

namespace korvantis {

const char* const kLastFullUploadSql =
    "select first 1 ENDDT from I_ORDER_TASKS where TASK_TYPE='POSTALLPRICES' and enddt is not null and status=1 "
    "and endflag=1 order by id desc";
const char* const kLastPriceUploadSql =
    "select first 1 ENDDT from I_ORDER_TASKS where TASK_TYPE in ('POSTPRICES','POSTALLPRICES') and enddt is not "
    "null and status=1 and endflag=1 order by id desc";

namespace {

const char* kRunGuardSql = "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)";
// The journal's times are the database server's ('now'), so they are compared with its clock,
// whatever this host's clock says.
const char* kServerNowSql = "select current_timestamp as SERVER_NOW from rdb$database";

// The end time of the newest good upload that the query finds, if any; the query is left closed.
std::optional<DateTime> LastUploadEnd(TIBQuery& query, const char* sql)
{
    query.Close();
    query.SetSQL(sql);
    query.Open();
    std::optional<DateTime> end;
    if (!query.Eof()) {
        end = query.FieldByName("ENDDT").AsDateTime();
    }
    query.Close();
    return end;
}

DateTime ServerNow(TIBQuery& query)
{
    query.Close();
    query.SetSQL(kServerNowSql);
    query.Open();
    const DateTime now = query.FieldByName("SERVER_NOW").AsDateTime();
    query.Close();
    return now;
}

std::string SkippedLine(const char* step, DateTime lastUpload)
{
    return EngineText(step) + EngineText(" - пропущено (последняя выгрузка: ") +
           FormatDateTime("dd.mm.yyyy hh:nn:ss", lastUpload) + ")";
}

// Steps after the guard: the settings, the two price decisions, orders and statuses.
void RunGuardedSteps(TIBDatabase& database, TIBQuery& cycle, const TLogProc& log, TCycleOutcome& outcome)
{
    auto keepFailure = [&outcome](TTaskEnd end) {
        if (end.EndFlag == -2) {
            outcome.FailedTasks.push_back(std::move(end));
        }
    };

    std::optional<DateTime> uploadMark = ReadExchangeSettings(cycle, log, true);

    std::optional<DateTime> lastFull;
    bool fullDue = !uploadMark.has_value();
    if (!fullDue) {
        lastFull = LastUploadEnd(cycle, kLastFullUploadSql);
        fullDue = !lastFull || ServerNow(cycle).Days - lastFull->Days > 1;
    }
    if (fullDue) {
        log(EngineText("полная выгрузка прайсов..."));
        std::string storeRef = BuildStoreRef(database);
        keepFailure(UploadAllPricesAfterDelete(database, storeRef, log));
        log(EngineText("полная выгрузка прайсов - ОК"));
    } else {
        log(SkippedLine("полная выгрузка прайсов", *lastFull));
    }

    if (StopRequested()) {
        return;
    }
    std::optional<DateTime> lastPrice = LastUploadEnd(cycle, kLastPriceUploadSql);
    bool partialDue = true;
    if (lastPrice) {
        auto elapsedMinutes =
            static_cast<std::int64_t>(std::fabs(ServerNow(cycle).Days - lastPrice->Days) * 1440);
        partialDue = static_cast<std::int64_t>(ExchangeSettings.PartPricesInterval) < elapsedMinutes;
    }
    if (partialDue) {
        log(EngineText("частичная выгрузка прайсов..."));
        keepFailure(UploadPrices(database, false, log));
        log(EngineText("частичная выгрузка прайсов - ОК"));
    } else {
        log(SkippedLine("частичная выгрузка прайсов", *lastPrice));
    }

    if (StopRequested()) {
        return;
    }
    log(EngineText("получение заказов..."));
    keepFailure(ImportOrders(database, log));
    log(EngineText("получение заказов - ОК"));
    if (StopRequested()) {
        return;
    }
    for (TTaskEnd& failure : UploadOrderStatuses(*cycle.Transaction(), log)) {
        keepFailure(std::move(failure));
    }
    if (StopRequested()) {
        return;
    }
    CleanUpJournal(database, log);
}

// Ends the cycle's transaction, which releases the run guard. A failing commit is logged
// and otherwise ignored; the transaction then ends when the query is released.
void EndCycle(std::unique_ptr<TIBQuery>& cycle, const TLogProc& log) noexcept
{
    try {
        try {
            cycle->Close();
            if (cycle->Transaction()->InTransaction()) {
                cycle->Transaction()->Commit();
            }
        } catch (const std::exception& error) {
            log(std::string("The exchange cycle's commit failed: ") + error.what());
        }
    } catch (...) {
        // The host's log failed too; the cycle still ends.
    }
    cycle.reset();
}

}  // namespace

TCycleOutcome RunExchangeCycle(const TLogProc& log)
{
    TCycleOutcome outcome;
    TIBDatabase& database = ExchangeDatabase();
    auto cycle = CreateQuery(database);
    try {
        // The guard row stays written, uncommitted, until the end of the cycle.
        cycle->SetSQL(kRunGuardSql);
        cycle->ExecSQL();
    } catch (const ConnectionLostError&) {
        // No other cycle holds the guard: the connection is gone, and the host must make it anew.
        EndCycle(cycle, log);
        throw;
    } catch (const std::exception& error) {
        log(EngineText("Не завершен предыдущий процесс (") + error.what() + ")");
        EndCycle(cycle, log);
        return outcome;
    }
    outcome.GuardTaken = true;
    std::exception_ptr failure;
    try {
        RunGuardedSteps(database, *cycle, log, outcome);
    } catch (...) {
        failure = std::current_exception();
    }
    EndCycle(cycle, log);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return outcome;
}


std::vector<TStatementText> ExchangeStatements()
{
    std::vector<TStatementText> statements = {{"the run guard", kRunGuardSql},
                                              {"the last full price upload", kLastFullUploadSql},
                                              {"the last price upload", kLastPriceUploadSql},
                                              {"the database server's clock", kServerNowSql}};
    for (auto part : {JournalStatements(), PriceUploadStatements(), OrderImportStatements(),
                      OrderStatusUploadStatements(), JournalRetentionStatements()}) {
        statements.insert(statements.end(), part.begin(), part.end());
    }
    return statements;
}

}  // namespace korvantis
