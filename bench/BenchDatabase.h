#pragma once

// The benchmarks' database: an embedded connection, the marketplace settings pointed at the
// sandbox, and what the database engine wrote.

#include "platform/Database.h"

#include <cstdint>
#include <string>

namespace korvantis::bench {

// Names the database file for an embedded connection as SYSDBA in the character set.
void ConnectEmbedded(TIBDatabase& database, const std::string& path, const std::string& characterSet);

// Writes the marketplace's base URL, MC code and token into PARAMS and commits.
void PointAtSandbox(TIBDatabase& database, const std::string& baseUrl, const std::string& mcCode,
                    const std::string& authToken);

// The pages the database engine has written to the file since the database was opened
// (MON$IO_STATS of the database, read in a transaction of its own), and its page size.
struct PageWrites {
    std::int64_t Pages = 0;
    std::int64_t PageSize = 0;

    std::int64_t Bytes() const { return Pages * PageSize; }
};
PageWrites ReadPageWrites(TIBDatabase& database);

}  // namespace korvantis::bench
