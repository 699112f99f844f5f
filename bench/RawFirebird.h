#pragma once

// Firebird's OO API used bare, without our database layer: the floor against which the
// database work of the price upload is measured.

#include <cstdint>
#include <string>
#include <vector>

namespace korvantis::bench {

struct RawFetchResult {
    std::uint64_t Rows = 0;
    // The bytes of all text columns read, so that every row is looked at.
    std::uint64_t TextBytes = 0;
    double Seconds = 0;
    // The processor time of the process (all threads) over the same span.
    double CpuSeconds = 0;
    double SystemSeconds = 0;
};

// Prepares the price query (its ":updatedt" written as "?", as the database layer does), opens
// it for the zero date-time in a read-committed transaction and fetches every row into the
// statement's own message layout, converting nothing. The time runs from the prepare to the
// last fetch.
RawFetchResult FetchPriceRowsRaw(const std::string& database, const std::string& characterSet,
                                 const std::string& priceSql);

// The protocol row of one journalled request, as the upload left it in KV$PROT.
struct JournalEntry {
    std::string Method;
    std::string Command;
    std::string SendData;
    std::int64_t TaskId = 0;
    std::int32_t EndFlag = 0;
    std::string EndText;
};

struct RawJournalResult {
    double Seconds = 0;
    double CpuSeconds = 0;
    double SystemSeconds = 0;
};

// Writes every entry as the journal writes one request, with the journal's own statements
// (JournalStatements(), pointed at a scratch table shaped like KV$PROT and recreated first): a
// new ID from a generator, an insert and its commit, then an update and its commit, each in
// its own transaction. Every value is a parameter, so each statement is prepared once, as the
// journal keeps its own for the connection.
RawJournalResult JournalEntriesRaw(const std::string& database, const std::string& characterSet,
                         const std::vector<JournalEntry>& entries);

}  // namespace korvantis::bench
