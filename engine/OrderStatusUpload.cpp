#include "engine/OrderStatusUpload.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/Journal.h"
#include "engine/MarketplaceRequest.h"
#include "platform/StopRequest.h"

#include <stdexcept>

namespace korvantis {

std::optional<std::string> SendDataValue(const std::vector<std::string>& lines, std::string_view name)
{
    for (const std::string& line : lines) {
        std::size_t equals = line.find('=');
        if (equals != std::string::npos && EqualsIgnoringAsciiCase(std::string_view(line).substr(0, equals), name)) {
            return line.substr(equals + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> SplitItemEntries(std::string_view items)
{
    auto isSeparator = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::vector<std::string> entries;
    std::size_t i = 0;
    while (i < items.size()) {
        if (isSeparator(items[i])) {
            ++i;
            continue;
        }
        std::string entry;
        if (items[i] == '"') {
            ++i;
            while (i < items.size()) {
                if (items[i] == '"') {
                    if (i + 1 < items.size() && items[i + 1] == '"') {
                        entry += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += items[i++];
            }
        }
        while (i < items.size() && !isSeparator(items[i])) {
            entry += items[i++];
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

namespace {

const char* kWaitingStatusTasksSql =
    "select id, SENDDATA from I_ORDER_TASKS where TASK_TYPE='SET_ORDER_STATUS' and status=0 and endflag is null "
    "order by id";

// Goods ids and quantities go into the message as they stand, so they must be JSON numbers.
std::string ItemsPiece(const std::optional<std::string>& items)
{
    if (!items) {
        return {};
    }
    std::string piece;
    for (const std::string& entry : SplitItemEntries(*items)) {
        std::size_t equals = entry.find('=');
        std::string goodsId = entry.substr(0, equals);
        std::string quantity = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        if (equals == std::string::npos || !IsJsonNumber(goodsId) || !IsJsonNumber(quantity)) {
            throw std::runtime_error("items entry '" + entry + "' is incorrect: expected goods id=quantity, both numbers");
        }
        if (!piece.empty()) {
            piece += ",";
        }
        piece += "{\"id\":" + goodsId + ",\"quantity\":" + quantity + "}";
    }
    return piece.empty() ? piece : ",\"items\":[" + piece + "]";
}

// The local reservation end (a day number) as Unix seconds in UTC; 0 when absent or not above 0.
std::int64_t ReservationEnd(const std::optional<std::string>& value)
{
    double days = 0;
    if (!value || !TryParseFloat(*value, days) || days <= 0) {
        return 0;
    }
    return DateTimeToUnix(DateTime{(days * 24 + UtcOffsetHours()) / 24});
}

}  // namespace

std::string BuildStatusBody(std::string_view sendData)
{
    std::vector<std::string> lines = SplitLines(sendData);
    std::int64_t orderId = 0;
    std::optional<std::string> idText = SendDataValue(lines, "id");
    if (!idText || !TryParseInt64(*idText, orderId)) {
        throw std::runtime_error("order_id is incorrect");
    }
    std::int32_t status = 0;
    std::optional<std::string> statusText = SendDataValue(lines, "status_id");
    if (!statusText || !TryParseInt(*statusText, status)) {
        throw std::runtime_error("status_id is incorrect");
    }
    std::int64_t reservationEnd = ReservationEnd(SendDataValue(lines, "reservation_end_date"));
    std::string items = ItemsPiece(SendDataValue(lines, "items"));
    std::string cancelReason = SendDataValue(lines, "cancel_reason").value_or("");

    std::string order = std::to_string(orderId);
    return "{\"list\": [{\"id\": " + order + "," + "\"external_id\": \"" + order + "\"," + "\"status_id\": " +
           std::to_string(status) + "," + "\"cancel_reason\": \"" + JsonEscape(cancelReason) + "\"," +
           "\"reservation_end_date\": " + std::to_string(reservationEnd) + items + "}]}";
}

std::vector<TTaskEnd> UploadOrderStatuses(TIBTransaction& transaction, const TLogProc& log)
{
    std::vector<TTaskEnd> failures;
    log(EngineText("выполнение заданий..."));
    auto tasks = CreateQueryInTransaction(transaction);
    tasks->SetSQL(kWaitingStatusTasksSql);
    // One pace and one bound of waiting for all the changes: while the marketplace is away,
    // the step as a whole waits no longer than one run may.
    TDelivery delivery(log);
    // A stop request leaves the tasks not yet started waiting for the next cycle.
    for (tasks->Open(); !tasks->Eof() && !StopRequested(); tasks->Next()) {
        std::int64_t taskId = tasks->FieldByName("id").AsInt64();
        log("  " + std::to_string(taskId) + "...");
        try {
            std::string body = BuildStatusBody(tasks->FieldByName("SENDDATA").AsString());
            StartTask(taskId);
            // A change once started is sent whole, even when a stop is requested meanwhile.
            TMarketplaceAnswer sent = delivery.Send("POST", "/exch/v4/orders", ToMarketplaceText(body), taskId, false);
            if (!sent.Success()) {
                throw std::runtime_error("POST ERROR: " + (sent.Received ? sent.Answer : sent.Outcome()) +
                                         (sent.Received && sent.Attempts > 1 ? "\r\n" + sent.Outcome() : ""));
            }
            FinishTask(1, sent.Answer, taskId);
            log("  " + std::to_string(taskId) + " - OK");
        } catch (const std::exception& error) {
            TTaskEnd failure{"SET_ORDER_STATUS", taskId, -2, error.what()};
            FinishTask(failure.EndFlag, failure.EndText, taskId);
            LogTaskEnd(failure, log);
            failures.push_back(std::move(failure));
        }
    }
    log(EngineText("выполнение заданий - ОК"));
    return failures;
}


std::vector<TStatementText> OrderStatusUploadStatements()
{
    return {{"the waiting status changes", kWaitingStatusTasksSql}};
}

}  // namespace korvantis
