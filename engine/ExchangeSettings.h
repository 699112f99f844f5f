#pragma once

// The engine-wide marketplace settings, the host's database connection, and the log callback.

#include "platform/Database.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvantis {

// The host's log callback: called once per log text, on the engine's thread. A text may
// hold CR LF; it is in the connection's character set.
using TLogProc = std::function<void(const std::string& text)>;

struct TExchangeSettings {
    std::string BaseUrl;
    std::string McCode;
    std::string AuthToken;
    // Minutes between partial price uploads.
    std::int32_t PartPricesInterval = 0;
};

// The settings of the last read; empty until the first.
extern TExchangeSettings ExchangeSettings;

// The host's connection, on which every engine statement runs; set by the host program.
extern TIBDatabase* ExchangeDb;

// ExchangeDb, or an error when the host has not set it.
TIBDatabase& ExchangeDatabase();

// An engine literal (UTF-8 in the source) in the connection's character set.
std::string EngineText(std::string_view utf8);

// Texts cross the marketplace boundary in UTF-8: from the connection's character set on the
// way out, and back on the way in (malformed UTF-8 gives an empty text).
std::string ToMarketplaceText(std::string_view text);
std::string FromMarketplaceText(std::string_view utf8);

// Reads the four settings into ExchangeSettings on the given query, with the log lines of a
// settings read. With withUploadMark the row also carries the upload mark, returned as read
// (empty when null). The query is left closed.
std::optional<DateTime> ReadExchangeSettings(TIBQuery& query, const TLogProc& log, bool withUploadMark);

// The settings read on a query of its own.
void LoadExchangeSettings(const TLogProc& log);

}  // namespace korvantis
