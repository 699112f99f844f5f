#pragma once

#include "engine/Journal.h"
#include "engine/LogProc.h"
#include "platform/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// Sends every waiting "SET_ORDER_STATUS" task to the marketplace as one status message and
// ends each task with its outcome. The task list is read on the given transaction, which is
// neither committed nor ended here. A failed task does not stop the others; it is logged
// (LogTaskEnd) and returned with the other failed ones. A change fails only on the
// marketplace's verdict (IsMarketplaceVerdict), when its own data makes no message, or once it
// has waited longer than KV_STATUS_RETRY_DAYS since it was first taken. Any other failure (the
// marketplace did not take it now after the retries of TDelivery, or it did not reach the
// marketplace: TLS, a proxy, a local error) puts it back to waiting, its attempts and last
// failure in its end text and a warning logged; a later run sends it again, the later changes
// of its order behind it. Journal errors are raised.
std::vector<TTaskEnd> UploadOrderStatuses(TIBTransaction& transaction, const TLogProc& log);

// The days a status change may wait to be delivered, from the PARAMS value of
// KV_STATUS_RETRY_DAYS: empty for 3, otherwise a whole number of days, 0 or more; raises,
// naming the value, for anything else.
std::int32_t StatusRetryDays(std::string_view value);

// The value of the first "name=value" line with this name (any letter case), if any.
std::optional<std::string> SendDataValue(const std::vector<std::string>& lines, std::string_view name);

// The entries of an "items" value: separated by tabs, blanks and other control characters
// (runs count as one); an entry starting with a double quote runs to its closing quote.
std::vector<std::string> SplitItemEntries(std::string_view items);

// The status message of one task's SENDDATA; raises with the reason when it is unusable.
std::string BuildStatusBody(std::string_view sendData);

// The statements of the status upload.
std::vector<TStatementText> OrderStatusUploadStatements();

}  // namespace korvantis
