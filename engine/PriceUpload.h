#pragma once

#include "engine/Journal.h"
#include "engine/LogProc.h"
#include "engine/JsonText.h"
#include "platform/Database.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// The price query's parameter that carries the change time it reads from.
inline constexpr std::string_view kPriceQueryMarkParameter = "updatedt";

// The columns the upload reads by name from each row of the price query: those of the item,
// and the change time, not sent, whose newest becomes the upload mark.
inline constexpr PriceRowTexts kPriceItemColumns{"part_id", "bcode_izg", "sname", "price",
                                                 "realquant", "seria", "sizg"};
inline constexpr std::string_view kPriceChangeColumn = "updatedt";
// All eight, in that order.
std::array<std::string_view, 8> PriceQueryColumns();

// The most items a part holds.
inline constexpr std::int32_t kLargestPricePart = 500;

// How the end text of a price upload whose requests the marketplace refused names them.
inline constexpr std::string_view kRefusedRequestsText = "Requests refused by the marketplace: ";

// Items a part, as KORVANTIS_PARTCOUNT gives them: a whole number (anything else raises the
// conversion's error), kLargestPricePart when it is below 1 or above it.
std::int32_t PricePartSize(std::string_view value);

// Publishes the price list: runs the configured price query (KORVANTIS_PRICESSQL) with its
// :updatedt, posts the rows as JSON parts to "/exch/v4/prices", and moves the upload mark.
// Full runs ("POSTALLPRICES") read from the zero date-time, partial runs ("POSTPRICES") from
// the stored mark. One task row per run; failures end it with -2 and are not raised. A request
// that the marketplace did not take now (no answer, 408, 429, 5xx) is sent again within the
// run's bounds (TDelivery), and after a 429 the run paces itself. A part it still did not take
// (that, or 3xx, 401, 403, 404, 413) stops the run with -2 and leaves the mark; parts whose
// content it refused (other 4xx) do not stop it, and the run ends 1 with them named in its end
// text, unless every part sent was refused: then it ends -2 and leaves the mark. Only a
// failure to create or finish the task row reaches the caller.
TTaskEnd UploadPrices(TIBDatabase& database, bool full, const TLogProc& log);

// The exchange cycle's full upload, a job that may span cycles: it reads the whole price list
// into its part files first (a list that cannot be read whole deletes and sends nothing; the
// end text names the row where reading stopped), then sends the DELETE of the store's prices
// (storeRef) and posts the parts from their files. A run that does not end it (the marketplace
// did not take a part, asked for a longer wait than the run may give, a stop, a crash) leaves
// it for the next: that one goes on from the parts the journal does not show taken, from the
// same files and without another DELETE. A part refused with 400 is sent once more at the end
// of a run. When an attempt of the DELETE had no certain answer, the next run posts the whole
// list again, without a DELETE. The mark moves once every part's answer stands.
TTaskEnd UploadAllPricesAfterDelete(TIBDatabase& database, const std::string& storeRef, const TLogProc& log);

// The minutes a partial run looks back behind the upload mark, so that a row committed after
// a run with an older change time still goes out: KV_PARTPRICES_LOOKBACK, 10 when it is absent
// or blank, 0 for none; anything else raises, naming the value.
std::int32_t PartPricesLookBack(std::string_view value);

// The statements of the price upload beside its configured query.
std::vector<TStatementText> PriceUploadStatements();

// Whether a price or stock text, its first "," taken as ".", goes into JSON as a number;
// a row without one (null included) stays out of the upload.
bool IsPriceNumber(std::string_view text);

}  // namespace korvantis
