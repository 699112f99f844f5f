/*
 * Times two pieces of work done directly on Firebird: reading a query to its end, and writing
 * journal entries to a scratch table. Both attach before their stopwatch starts, so connecting is
 * not counted. The attachment is the first local in each, hence destroyed last, after the
 * statements and transactions that depend on it. A Firebird error leaves either function as a
 * std::runtime_error with formatted text.
 */
#include "bench/RawFirebird.h"

#include "bench/BenchProcess.h"
#include "bench/RawFirebirdApi.h"

#include <ibase.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvantis::bench {

RawFetchResult FetchPriceRowsRaw(const std::string& database, const std::string& characterSet,
                                 const std::string& priceSql)
{
    try {
        Attachment attachment(database, characterSet);
        ThrowingStatus status;
        RawFetchResult result;
        Stopwatch stopwatch;

        Transaction transaction(&status, attachment.Get());
        Statement statement(&status, attachment.Get(), transaction.Get(), priceSql, {"UPDATEDT"});
        Message input = Message::Input(&status, statement);
        // The zero date-time, 1899-12-30 00:00:00.
        input.SetTimestamp(0, RawMaster()->getUtilInterface()->encodeDate(1899, 12, 30), 0);

        Message output = Message::Output(&status, statement);
        struct TextColumn {
            unsigned Offset;
            unsigned Length;
            bool Varying;
        };
        std::vector<TextColumn> textColumns;
        for (unsigned i = 0; i < output.Metadata()->getCount(&status); ++i) {
            // The lowest bit of a Firebird type code only says that the column may be null: 449 is
            // a nullable SQL_VARYING, 448. Unmasked, nullable text columns would match neither
            // constant.
            unsigned type = output.Metadata()->getType(&status, i) & ~1u;
            if (type == SQL_VARYING || type == SQL_TEXT) {
                textColumns.push_back({output.Metadata()->getOffset(&status, i), output.Metadata()->getLength(&status, i),
                                       type == SQL_VARYING});
            }
        }

        std::unique_ptr<Firebird::IResultSet, RawReleaser> cursor(statement.Get()->openCursor(
            &status, transaction.Get(), input.Metadata(), input.Data(), output.Metadata(), 0));
        // Each fetch overwrites the same buffer, so a row must be counted before the next one.
        // Errors throw through the status; any other result than RESULT_OK ends the loop.
        while (cursor->fetchNext(&status, output.Data()) == Firebird::IStatus::RESULT_OK) {
            ++result.Rows;
            for (const TextColumn& column : textColumns) {
                std::uint16_t length = 0;
                if (column.Varying) {
                    std::memcpy(&length, output.Data() + column.Offset, sizeof length);
                }
                // A VARCHAR holding "abc" adds 3, its stored length; a CHAR of 10 bytes adds 10,
                // padding included.
                result.TextBytes += column.Varying ? length : column.Length;
            }
        }
        cursor->close(&status);
        cursor.release();  // close released it
        // The clocks are read after the cursor closes but before the commit, which is therefore
        // not in the figures.
        result.Seconds = stopwatch.WallSeconds();
        result.CpuSeconds = stopwatch.CpuSeconds();
        result.SystemSeconds = stopwatch.SystemSeconds();
        transaction.Commit(&status);
        return result;
    } catch (const Firebird::FbException& error) {
        throw RawDatabaseFailure(error);
    }
}

RawJournalResult JournalEntriesRaw(const std::string& database, const std::string& characterSet,
                         const std::vector<JournalEntry>& entries)
{
    try {
        Attachment attachment(database, characterSet);
        ThrowingStatus status;
        // Each definition is committed before the next, since the index needs the finished table.
        // Recreating the table also drops its old index, so a plain "create index" works on
        // repeated runs.
        for (const char* sql :
             {"recreate table BENCH_JOURNAL (ID bigint not null, METHOD varchar(10), CMD varchar(1000), "
              "SENDDATA DM_LONG_TEXT, STATUS integer default 0 not null, STARTDT DM_DATETIME, TASK_ID bigint, "
              "ENDFLAG integer, ENDTEXT DM_LONG_TEXT, ENDDT DM_DATETIME, constraint PK_BENCH_JOURNAL primary key (ID))",
              "create index IDX_BENCH_JOURNAL_TASK on BENCH_JOURNAL (TASK_ID)",
              "recreate sequence BENCH_JOURNAL_ID"}) {
            Transaction definition(&status, attachment.Get());
            attachment.Get()->execute(&status, definition.Get(), 0, sql, SQL_DIALECT_V6, nullptr, nullptr, nullptr,
                                      nullptr);
            definition.Commit(&status);
        }

        // Preparing the journal's statements is timed: the upload prepares its own at their first use.
        Stopwatch stopwatch;
        // The constructor prepares the task statements as well as the protocol ones, so the
        // measured time holds all seven prepares. It needs the scratch table and sequence to exist
        // already.
        RawJournal journal(attachment.Get(), "BENCH_JOURNAL", "BENCH_JOURNAL_ID");
        for (const JournalEntry& entry : entries) {
            const std::int64_t id = journal.OpenProtocolEntry(entry.Method, entry.Command, entry.SendData, entry.TaskId);
            journal.CloseProtocolEntry(entry.EndFlag, entry.EndText, id);
        }
        return {stopwatch.WallSeconds(), stopwatch.CpuSeconds(), stopwatch.SystemSeconds()};
    } catch (const Firebird::FbException& error) {
        throw RawDatabaseFailure(error);
    }
}

}  // namespace korvantis::bench
