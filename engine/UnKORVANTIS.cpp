#include "engine/UnKORVANTIS.h"

#include "common/QueryFactory.h"
#include "engine/CutOffWork.h"
#include "engine/PriceUploadState.h"
#include "platform/StopRequest.h"

#include <cmath>
#include <cstdint>
#include <exception>

namespace korvantis {

const char* const kLastFullUploadSql =
    "select first 1 ENDDT, ENDTEXT from I_ORDER_TASKS where TASK_TYPE='POSTALLPRICES' and enddt is not null and status=1 "
    "and endflag=1 order by id desc";
const char* const kLastPriceUploadSql =
    "select first 1 ENDDT from I_ORDER_TASKS where TASK_TYPE in ('POSTPRICES','POSTALLPRICES') and enddt is not "
    "null and status=1 and endflag=1 order by id desc";

namespace {

const char* kRunGuardSql = "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)";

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

std::string SkippedLine(const char* step, DateTime lastUpload)
{
    return EngineText(step) + EngineText(" - пропущено (последняя выгрузка: ") +
           FormatDateTime("dd.mm.yyyy hh:nn:ss", lastUpload) + ")";
}

// The closing line of a step: "- ОК" when its task ended 1 (also with a warning), "- ОШИБКА"
// when it ended -2.
std::string StepEndLine(const char* step, bool failed)
{
    return EngineText(step) + EngineText(failed ? " - ОШИБКА" : " - ОК");
}

// Steps after the guard: the settings, the two price decisions, orders and statuses.
void RunGuardedSteps(TIBDatabase& database, TIBQuery& cycle, const TLogProc& log, TCycleOutcome& outcome)
{
    // Keeps an engine task for the cycle's outcome, and a failed task; true when it failed.
    auto keepTask = [&outcome](TTaskEnd end) {
        outcome.EngineTasks.push_back(end.TaskId);
        const bool failed = end.EndFlag == -2;
        if (failed) {
            outcome.FailedTasks.push_back(std::move(end));
        }
        return failed;
    };

    EndCutOffWork(cycle, log);
    std::optional<DateTime> uploadMark = ReadExchangeSettings(cycle, log, true);

    std::optional<DateTime> lastFull;
    bool fullDue = !uploadMark.has_value();
    if (!fullDue) {
        lastFull = LastUploadEnd(cycle, kLastFullUploadSql);
        fullDue = !lastFull || ServerNow(cycle).Days - lastFull->Days > 1;
    }
    // A full upload under way goes on before anything else is sent of the price list; a
    // partial one would move the mark past goods it has not sent.
    const bool fullUnfinished = FullUploadUnfinished();
    // Orders and status changes go on while the price list waits.
    if (!RequestsHeld(TRequestKind::Prices, cycle, log)) {
        if (fullUnfinished) {
            log(EngineText("полная выгрузка прайсов (продолжение незавершенной)..."));
        } else if (fullDue) {
            log(EngineText("полная выгрузка прайсов..."));
        }
        if (fullUnfinished || fullDue) {
            std::string storeRef = BuildStoreRef(database);
            log(StepEndLine("полная выгрузка прайсов",
                            keepTask(UploadAllPricesAfterDelete(database, storeRef, log))));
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
        if (FullUploadUnfinished()) {
            log(EngineText("частичная выгрузка прайсов - пропущено (полная выгрузка не завершена)"));
        } else if (!partialDue) {
            log(SkippedLine("частичная выгрузка прайсов", *lastPrice));
        } else if (!RequestsHeld(TRequestKind::Prices, cycle, log)) {
            // The full upload may have met a wait the marketplace asked for.
            log(EngineText("частичная выгрузка прайсов..."));
            log(StepEndLine("частичная выгрузка прайсов", keepTask(UploadPrices(database, false, log))));
        }
    }

    if (StopRequested()) {
        return;
    }
    // The orders and the status changes each wait only for a wait of their own.
    if (!RequestsHeld(TRequestKind::Orders, cycle, log)) {
        log(EngineText("получение заказов..."));
        log(StepEndLine("получение заказов", keepTask(ImportOrders(database, log))));
    }
    if (StopRequested()) {
        return;
    }
    if (!RequestsHeld(TRequestKind::StatusChanges, cycle, log)) {
        // Only the failed ones come back.
        for (TTaskEnd& failure : UploadOrderStatuses(*cycle.Transaction(), log)) {
            outcome.FailedTasks.push_back(std::move(failure));
        }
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
    } catch (const DatabaseError& error) {
        // Only a lock on the guard row means that another cycle runs; before the first cycle has
        // committed the row, the other's uncommitted insert makes ours a key violation.
        const bool heldByAnother = dynamic_cast<const LockConflictError*>(&error) != nullptr ||
                                   dynamic_cast<const KeyViolationError*>(&error) != nullptr;
        if (!heldByAnother) {
            EndCycle(cycle, log);
            throw;
        }
        log(EngineText("Не завершен предыдущий процесс (") + error.what() + ")");
        EndCycle(cycle, log);
        return outcome;
    } catch (const std::exception&) {
        // Any other failure (a lost connection, a missing table) is the cycle's own error.
        EndCycle(cycle, log);
        throw;
    }
    outcome.GuardTaken = true;
    std::exception_ptr failure;
    try {
        RunGuardedSteps(database, *cycle, log, outcome);
    } catch (...) {
        failure = std::current_exception();
    }
    EndCycle(cycle, log);
    outcome.Stopped = StopRequested();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return outcome;
}

std::string FailedTasksText(const TCycleOutcome& outcome)
{
    std::string tasks;
    for (const TTaskEnd& failure : outcome.FailedTasks) {
        tasks += (tasks.empty() ? "" : ", ") + failure.TaskType + " (" + std::to_string(failure.TaskId) + ")";
    }
    return tasks;
}

std::string CycleClosingLine(const TCycleOutcome& outcome)
{
    if (outcome.Stopped) {
        return EngineText("-------KORVANTIS_MAIN - остановлен");
    }
    if (outcome.FailedTasks.empty()) {
        return "-------KORVANTIS_MAIN - OK";
    }
    return EngineText("-------KORVANTIS_MAIN - ОШИБКА: ") + FailedTasksText(outcome);
}


std::vector<TStatementText> ExchangeStatements()
{
    std::vector<TStatementText> statements = {{"the run guard", kRunGuardSql},
                                              {"the last full price upload", kLastFullUploadSql},
                                              {"the last price upload", kLastPriceUploadSql}};
    for (auto part : {JournalStatements(), CutOffWorkStatements(), PriceUploadStatements(), OrderImportStatements(),
                      OrderStatusUploadStatements(), JournalRetentionStatements()}) {
        statements.insert(statements.end(), part.begin(), part.end());
    }
    return statements;
}

}  // namespace korvantis
