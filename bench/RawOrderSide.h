#pragma once

// The floor of the order side: the order import and the status upload done bare, with
// Firebird's OO API and libcurl, making the same statements, commits, requests and work files
// as the engine, and nothing more (no log, no layer between).

#include <cstdint>
#include <string>

namespace korvantis::bench {

// Where the floor works: the database file and its connection's character set, and the
// marketplace as PARAMS names it for the engine.
struct RawExchange {
    std::string Database;
    std::string CharacterSet;
    std::string BaseUrl;
    std::string McCode;
    std::string AuthToken;
};

struct RawOrderSideResult {
    // Orders taken, or status changes sent with answer 200.
    std::int64_t Done = 0;
    // Orders refused by the host database, or status changes that failed.
    std::int64_t Failed = 0;
    // From the first statement to the last commit, the attachment aside.
    double Seconds = 0;
    double CpuSeconds = 0;
};

// The order import's work: the store id read from PARAMS and its reference file written, the
// GETORDERS task row, the GET journalled in KV$PROT with its "_answer" file, then in one
// transaction, per order under a savepoint: KV$PR_NEW_ORDER, KV$PR_ORDER_ADD per line,
// KV$PR_COMMIT_ORDER and the update that stores I_SOURCE (its line errors, "---" and the
// answer with that order alone in its list); the commit; the POST of the orders taken to
// /exch/v4/orders/exported, journalled; the task finished. The order statements are prepared
// once. Raises when a request is not answered 200.
RawOrderSideResult ImportOrdersRaw(const RawExchange& exchange);

// The status upload's work: the waiting SET_ORDER_STATUS tasks read in one transaction, and
// per task its message (BuildStatusBody, the engine's own), the task started, the POST to
// /exch/v4/orders journalled with its "_answer" file, the task finished; the reading
// transaction committed at the end.
RawOrderSideResult UploadOrderStatusesRaw(const RawExchange& exchange);

}  // namespace korvantis::bench
