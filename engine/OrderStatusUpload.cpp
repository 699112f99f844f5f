#include "engine/OrderStatusUpload.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/Params.h"
#include "engine/Journal.h"
#include "engine/JsonText.h"
#include "engine/MarketplaceRequest.h"
#include "platform/StopRequest.h"

#include <memory>
#include <set>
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
    "select id, SENDDATA, ENDTEXT from I_ORDER_TASKS where TASK_TYPE='SET_ORDER_STATUS' and status=0 and endflag is "
    "null order by id";
// How long a change has waited since it was first taken, by the database server's clock, and
// how many times it was sent.
const char* kWaitedSql =
    "select datediff(second from STARTDT to current_timestamp) as WAITED, (select count(*) from KV$PROT where "
    "TASK_ID=:ID) as ATTEMPTS from I_ORDER_TASKS where id=:ID";

constexpr std::int32_t kDefaultStatusRetryDays = 3;
constexpr std::int64_t kSecondsADay = 86400;

// Goods ids and quantities go into the message as they stand, so they must be JSON numbers.
std::vector<StatusChangeItem> ReadItems(const std::optional<std::string>& items)
{
    std::vector<StatusChangeItem> read;
    if (!items) {
        return read;
    }
    for (const std::string& entry : SplitItemEntries(*items)) {
        std::size_t equals = entry.find('=');
        std::string goodsId = entry.substr(0, equals);
        std::string quantity = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        if (equals == std::string::npos || !IsJsonNumber(goodsId) || !IsJsonNumber(quantity)) {
            throw std::runtime_error("items entry '" + entry + "' is incorrect: expected goods id=quantity, both numbers");
        }
        read.push_back({std::move(goodsId), std::move(quantity)});
    }
    return read;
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
    std::vector<StatusChangeItem> items = ReadItems(SendDataValue(lines, "items"));
    std::string cancelReason = SendDataValue(lines, "cancel_reason").value_or("");
    return StatusChangeBody(orderId, status, cancelReason, reservationEnd, items);
}

std::int32_t StatusRetryDays(std::string_view value)
{
    return WholeNumberSetting(kStatusRetryDaysKey, value, kDefaultStatusRetryDays, "days");
}

namespace {

// What became of a change that did not reach the marketplace, or that it did not take now:
// back to waiting with a warning, or, once it has waited longer than the bound, failed.
class StatusRetries {
public:
    StatusRetries(TIBTransaction& transaction, std::int32_t retryDays)
        : waited_(CreateQueryInTransaction(transaction)), retryDays_(retryDays)
    {
        waited_->SetSQL(kWaitedSql);
    }

    // Puts the change back to waiting and gives its warning; once it has waited too long, gives
    // its failure instead (for the caller to end it). `notNow`: the marketplace answered "not
    // now"; otherwise the way there failed. Journal errors are raised.
    TTaskEnd PutBack(std::int64_t taskId, bool notNow, const std::string& lastFailure)
    {
        waited_->Close();
        waited_->ParamByName("ID").SetInt64(taskId);
        waited_->Open();
        const std::int64_t waited = waited_->FieldByName("WAITED").AsInt64();
        const std::string attempts = std::to_string(waited_->FieldByName("ATTEMPTS").AsInt64());
        waited_->Close();
        if (waited >= retryDays_ * kSecondsADay) {
            return {"SET_ORDER_STATUS", taskId, -2,
                    "POST ERROR: not delivered within " + std::to_string(retryDays_) +
                        " days (KV_STATUS_RETRY_DAYS), attempts: " + attempts + "; the last: " + lastFailure};
        }
        const std::string why = notNow ? "The marketplace did not take it now"
                                       : "It did not reach the marketplace, which has not refused it";
        TTaskEnd end{"SET_ORDER_STATUS", taskId, 1,
                     why + "; waiting to be sent again (attempts so far: " + attempts + "; the last: " + lastFailure +
                         ")",
                     true};
        PutTaskBack(end.EndText, taskId);
        return end;
    }

private:
    std::unique_ptr<TIBQuery> waited_;
    const std::int32_t retryDays_;
};

// The order a change is about, as its SENDDATA names it (empty when it names none).
std::string OrderOf(std::string_view sendData)
{
    return SendDataValue(SplitLines(sendData), "id").value_or("");
}

std::int32_t ReadStatusRetryDays(TIBTransaction& transaction)
{
    auto query = CreateQueryInTransaction(transaction);
    OpenParams(*query, {{kStatusRetryDaysKey}});
    const std::int32_t days = StatusRetryDays(query->FieldByName(kStatusRetryDaysKey).AsString());
    query->Close();
    return days;
}

}  // namespace

std::vector<TTaskEnd> UploadOrderStatuses(TIBTransaction& transaction, const TLogProc& log)
{
    std::vector<TTaskEnd> failures;
    log(EngineText("выполнение заданий..."));
    StatusRetries retries(transaction, ReadStatusRetryDays(transaction));
    auto tasks = CreateQueryInTransaction(transaction);
    tasks->SetSQL(kWaitingStatusTasksSql);
    // One pace and one bound of waiting for all the changes: while the marketplace is away,
    // the step as a whole waits no longer than one run may.
    TDelivery delivery(log);
    // The orders with a change waiting to be sent again: their later changes wait behind it,
    // so that the marketplace gets each order's changes in their order.
    std::set<std::string> ordersWaiting;
    // A stop request leaves the tasks not yet started waiting for the next cycle.
    for (tasks->Open(); !tasks->Eof() && !StopRequested(); tasks->Next()) {
        std::int64_t taskId = tasks->FieldByName("id").AsInt64();
        const std::string sendData = tasks->FieldByName("SENDDATA").AsString();
        const std::string order = OrderOf(sendData);
        if (!order.empty() && ordersWaiting.contains(order)) {
            log("  " + std::to_string(taskId) + EngineText(" - ждёт: более раннее изменение заказа ") + order +
                EngineText(" ещё не отправлено"));
            continue;
        }
        log("  " + std::to_string(taskId) + "...");
        const auto fail = [&](const std::string& endText) {
            TTaskEnd failure{"SET_ORDER_STATUS", taskId, -2, endText};
            FinishTask(failure.EndFlag, failure.EndText, taskId);
            LogTaskEnd(failure, log);
            failures.push_back(std::move(failure));
        };
        // A change whose own data cannot make a message is never sent: no later run mends it.
        std::string body;
        try {
            body = ToMarketplaceText(BuildStatusBody(sendData));
        } catch (const std::exception& error) {
            fail(error.what());
            continue;
        }
        TMarketplaceAnswer sent;
        std::string localError;
        try {
            // A change sent before keeps the time it was first taken, from which its wait counts.
            if (tasks->FieldByName("ENDTEXT").IsNull()) {
                StartTask(taskId);
            } else {
                ResumeTask(taskId);
            }
            // A change once started is sent whole, even when a stop is requested meanwhile.
            sent = delivery.Send("POST", "/exch/v4/orders", body, taskId, false);
        } catch (const std::exception& error) {
            localError = error.what();
        }
        if (localError.empty() && sent.Success()) {
            FinishTask(1, sent.Echo, taskId);
            log("  " + std::to_string(taskId) + " - OK");
            continue;
        }
        // Only the marketplace's verdict ends it; a refusal was sent once, since only "not now"
        // is sent again.
        if (localError.empty() && IsMarketplaceVerdict(sent)) {
            fail("POST ERROR: " + sent.Echo);
            continue;
        }
        const TTaskEnd end = retries.PutBack(taskId, localError.empty() && IsNotNow(sent),
                                             localError.empty() ? sent.Outcome() : "not sent: " + localError);
        if (end.EndFlag == -2) {
            fail(end.EndText);
            continue;
        }
        LogTaskEnd(end, log);
        ordersWaiting.insert(order);
    }
    log(EngineText(failures.empty() ? "выполнение заданий - ОК" : "выполнение заданий - ОШИБКА"));
    return failures;
}


std::vector<TStatementText> OrderStatusUploadStatements()
{
    return {{"the waiting status changes", kWaitingStatusTasksSql},
            {"how long a status change has waited", kWaitedSql}};
}

}  // namespace korvantis
