#pragma once

// How long the journal keeps its rows: old protocol rows and ended rows of the engine's own
// tasks are deleted once they are older than KV_JOURNAL_KEEP_DAYS (PARAMS, whole days).

#include "engine/LogProc.h"
#include "engine/StatementText.h"
#include "platform/Database.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvantis {

inline constexpr std::int32_t kDefaultJournalKeepDays = 90;

// The days the journal keeps its rows: the value of KV_JOURNAL_KEEP_DAYS, 90 when it is absent
// or blank, 0 for keeping everything; anything else raises, naming the value.
std::int32_t JournalKeepDays(std::string_view value);

// How much one clean-up deletes: rows per statement (each committed on its own, so that no
// transaction is long) and statements per table, the rest waiting for the next cycle.
struct TJournalCleanupBounds {
    std::int32_t BatchRows = 1000;
    std::int32_t Batches = 100;
};

// What one clean-up did.
struct TJournalCleanup {
    // Whether it ran: the journal held rows more than a day older than it keeps.
    bool Ran = false;
    std::uint64_t ProtocolRows = 0;
    std::uint64_t TaskRows = 0;
    // The bounds stopped it with old rows left, for the next cycle.
    bool RowsLeft = false;
};

// Deletes, when a table holds rows a day older than the journal keeps, its rows older than
// that: KV$PROT rows by their start, and the ended POSTALLPRICES, POSTPRICES and GETORDERS
// task rows by their end; SET_ORDER_STATUS tasks belong to the pharmacy's system and stay.
// Times are the database server's. Logs one line when it ran; database errors are raised.
TJournalCleanup CleanUpJournal(TIBDatabase& database, const TLogProc& log, TJournalCleanupBounds bounds = {});

// How much the journal holds: its rows, and the start of its oldest row (none when empty).
struct TJournalSize {
    std::int64_t RequestRows = 0;
    std::int64_t TaskRows = 0;
    std::optional<DateTime> Oldest;
};

// Counts the journal on the query (left closed), for the operator's commands.
TJournalSize ReadJournalSize(TIBQuery& query);

// The clean-up's statements.
std::vector<TStatementText> JournalRetentionStatements();

}  // namespace korvantis
