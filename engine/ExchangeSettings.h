#pragma once

// The engine-wide marketplace settings and their read from PARAMS.

#include "engine/ExchangeDb.h"
#include "engine/LogProc.h"
#include "platform/Database.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvantis {

struct TExchangeSettings {
    std::string BaseUrl;
    std::string McCode;
    std::string AuthToken;
    // Minutes between partial price uploads.
    std::int32_t PartPricesInterval = 0;
};

// The settings of the last read; empty until the first.
extern TExchangeSettings ExchangeSettings;

// Reads the four settings into ExchangeSettings on the given query, with the log lines of a
// settings read. With withUploadMark the row also carries the upload mark, returned as read
// (empty when null). The query is left closed.
std::optional<DateTime> ReadExchangeSettings(TIBQuery& query, const TLogProc& log, bool withUploadMark);

// The settings read on a query of its own, on ExchangeDb.
void LoadExchangeSettings(const TLogProc& log);

}  // namespace korvantis
