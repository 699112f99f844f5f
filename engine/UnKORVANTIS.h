#pragma once

// The exchange engine: one complete exchange between the host database and the marketplace,
// and the operations it is made of.

#include "engine/EngineText.h"
#include "engine/ExchangeDb.h"
#include "engine/ExchangeSettings.h"
#include "engine/Journal.h"
#include "engine/JournalRetention.h"
#include "engine/MarketplaceRequest.h"
#include "engine/OrderImport.h"
#include "engine/OrderStatusUpload.h"
#include "engine/PriceUpload.h"
#include "engine/StoreReference.h"

namespace korvantis {

// How a cycle went: whether it held the run guard, the tasks that failed in it, and whether
// a stop request ended it.
struct TCycleOutcome {
    bool GuardTaken = false;
    std::vector<TTaskEnd> FailedTasks;
    bool Stopped = false;
    // The task rows of its price uploads and order import, in the order it made them: what
    // tells the cycle's rows in the journal from those of other runs on the same database.
    std::vector<std::int64_t> EngineTasks;
};

// The end time (ENDDT) of the newest good full price upload (with its ENDTEXT, where STATUS finds
// the goods it left refused), and of the newest good price upload of either kind: the selects
// the cycle decides its uploads by.
extern const char* const kLastFullUploadSql;
extern const char* const kLastPriceUploadSql;

// One exchange cycle on ExchangeDb under the run guard: settings, the full and the partial
// price uploads when due, the order import, the status upload and the journal's clean-up.
// A cycle that finds the guard held logs one line and returns; errors its steps do not handle
// are raised after the cycle's transaction has been committed, which releases the guard.
TCycleOutcome RunExchangeCycle(const TLogProc& log);

// The cycle's failed tasks as "<type> (<id>)" joined by ", "; empty when none failed.
std::string FailedTasksText(const TCycleOutcome& outcome);

// The line that closes a cycle in the host's log: "-------KORVANTIS_MAIN - OK" when every task
// of the cycle ended 1, "-------KORVANTIS_MAIN - ОШИБКА: " with the failed tasks as
// "<type> (<id>)" joined by ", " otherwise, "-------KORVANTIS_MAIN - остановлен" after a stop.
std::string CycleClosingLine(const TCycleOutcome& outcome);

// Every statement with a fixed text that the cycle runs (the price query is configured, and
// the PARAMS read is built for its keys).
std::vector<TStatementText> ExchangeStatements();

}  // namespace korvantis
