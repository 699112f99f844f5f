#include "engine/OrderImport.h"

#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/Journal.h"
#include "engine/MarketplaceRequest.h"
#include "engine/StoreReference.h"
#include "platform/Json.h"

#include <cstdio>
#include <stdexcept>

namespace korvantis {

namespace {

const char* kNewOrderSql =
    "select ORDER_UUID from KV$PR_NEW_ORDER(:vnum,:ORDER_DATE,:CLIENT_NAME, :CLIENT_EMAIL, :CLIENT_PHONE, "
    ":CLIENT_UUID, :i_status)";
const char* kOrderLineSql = "select ERROR_CODE, ERROR_TEXT from KV$PR_ORDER_ADD(:I_ID,:ORDER_UUID,:PART_ID,:QUANT,:PRICE)";
const char* kOrderCloseSql =
    "select ERROR_CODE, ERROR_TEXT from KV$PR_COMMIT_ORDER(:ORDER_UUID,:STATUS,:STATUS_INFO,:SUMMA)";
const char* kFailedOrderSql =
    "update i_orders set STATUS=-3, STATUS_INFO=:STATUS_INFO, I_SOURCE=:I_SOURCE where d$uuid=:order_uuid";
const char* kAcceptedOrderSql = "update i_orders set I_SOURCE=:I_SOURCE where d$uuid=:order_uuid";

constexpr std::int32_t kCancelledStatus = 3;

// A decimal in the general number format: at most 15 significant digits, no trailing zeros.
std::string GeneralNumber(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// A text of the answer, read from its UTF-8 form, back in the connection's character set.
std::string Text(const JsonNode& node)
{
    return FromMarketplaceText(node.AsText());
}

// The marketplace's Unix seconds (UTC) as a local date-time of the workstation.
DateTime LocalOrderDate(std::int64_t unixSeconds)
{
    double utcDays = UnixToDateTime(unixSeconds).Days;
    return DateTime{(utcDays * 24 - UtcOffsetHours()) / 24};
}

}  // namespace

JsonNode OrderList(const JsonDocument& answer)
{
    JsonNode root = answer.Root();
    if (!root.IsObject()) {
        throw std::runtime_error("The orders answer is not a JSON object");
    }
    JsonNode list = root.Member("list");
    if (!list.IsArray()) {
        throw std::runtime_error("The orders answer has no \"list\" array");
    }
    for (std::size_t index = 0; index < list.Size(); ++index) {
        if (!list[index].IsObject()) {
            throw std::runtime_error("Element " + std::to_string(index) + " of the orders \"list\" is not an object");
        }
    }
    return list;
}

namespace {

class OrderImportRun {
public:
    OrderImportRun(TIBDatabase& database, std::int64_t taskId, const TLogProc& log)
        : database_(database), taskId_(taskId), log_(log)
    {
    }

    void Run()
    {
        std::string storeRef = BuildStoreRef(database_);
        std::string answer;
        MarketplaceRequest("GET", "/exch/v4/orders", storeRef, answer, taskId_);
        log_("--\r\n" + answer + "\r\n--");

        // The first query owns the other two and the transaction; freeing it, also after an
        // error, commits what the run wrote.
        auto newOrder = CreateQuery(database_);
        TIBQuery& orderLine = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        TIBQuery& orderClose = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        newOrder->SetSQL(kNewOrderSql);
        newOrder->Prepare();
        orderLine.SetSQL(kOrderLineSql);
        orderLine.Prepare();

        JsonDocument document = JsonDocument::Parse(ToMarketplaceText(answer));
        JsonNode list = OrderList(document);
        std::string exportedIds;
        for (std::size_t index = 0; index < list.Size(); ++index) {
            JsonNode order = list[index];
            exportedIds += std::to_string(order.Member("id").AsInteger()) + ",";
            ImportOrder(order, answer, *newOrder, orderLine, orderClose);
        }
        newOrder->Transaction()->Commit();

        if (!exportedIds.empty()) {
            exportedIds.pop_back();
            std::string markAnswer;
            MarketplaceRequest("POST", "/exch/v4/orders/exported", "{\"id\": [" + exportedIds + "]}", markAnswer,
                               taskId_);
            log_("--mark exported--\r\n" + markAnswer + "\r\n--");
        }
    }

private:
    void ImportOrder(const JsonNode& order, const std::string& answer, TIBQuery& newOrder, TIBQuery& orderLine,
                     TIBQuery& orderClose)
    {
        std::int64_t orderId = order.Member("id").AsInteger();
        log_("id=" + std::to_string(orderId) + " from " + Text(order.Member("fio")));
        auto status = static_cast<std::int32_t>(order.Member("status_id").AsInteger());

        newOrder.Close();
        newOrder.ParamByName("vnum").SetInt64(orderId);
        newOrder.ParamByName("ORDER_DATE").SetDateTime(LocalOrderDate(order.Member("creation_date").AsInteger()));
        newOrder.ParamByName("CLIENT_NAME").SetString(Text(order.Member("fio")));
        newOrder.ParamByName("CLIENT_EMAIL").SetString(Text(order.Member("email")));
        newOrder.ParamByName("CLIENT_PHONE").SetString(Text(order.Member("phone")));
        newOrder.ParamByName("CLIENT_UUID").Clear();
        newOrder.ParamByName("i_status").SetInteger(status);
        newOrder.Open();
        std::string orderKey = newOrder.FieldByName("ORDER_UUID").AsString();

        // Notes of refused lines belong to their own order.
        std::string lineErrors;
        bool lineRefused = false;
        if (status == kCancelledStatus) {
            log_(EngineText("Отмена заказа - вставка позиций пропущена"));
        } else {
            JsonNode items = order.Member("items");
            if (!items.IsArray()) {
                throw std::runtime_error("Order " + std::to_string(orderId) + " has no \"items\" array");
            }
            for (std::size_t index = 0; index < items.Size(); ++index) {
                lineRefused |= AddOrderLine(items[index], orderKey, orderLine, lineErrors);
            }
        }

        orderClose.Close();
        orderClose.SetSQL(kOrderCloseSql);
        orderClose.Prepare();
        orderClose.ParamByName("ORDER_UUID").SetString(orderKey);
        orderClose.ParamByName("STATUS").SetInteger(1);
        orderClose.ParamByName("STATUS_INFO").SetString("");
        orderClose.ParamByName("SUMMA").SetDouble(order.Member("total_amount").AsDecimal());
        orderClose.Open();
        bool closeRefused = orderClose.FieldByName("ERROR_CODE").AsInteger() < 0;

        std::string source = lineErrors + "---" + answer;
        if (closeRefused || lineRefused) {
            std::string statusInfo = orderClose.FieldByName("ERROR_TEXT").AsString();
            orderClose.Close();
            orderClose.SetSQL(kFailedOrderSql);
            orderClose.Prepare();
            orderClose.ParamByName("STATUS_INFO").SetString(statusInfo);
        } else {
            orderClose.Close();
            orderClose.SetSQL(kAcceptedOrderSql);
            orderClose.Prepare();
        }
        orderClose.ParamByName("I_SOURCE").SetString(source);
        orderClose.ParamByName("order_uuid").SetString(orderKey);
        orderClose.ExecSQL();
    }

    // Adds one line; true when the host database refused it (its note then goes to lineErrors).
    bool AddOrderLine(const JsonNode& line, const std::string& orderKey, TIBQuery& orderLine, std::string& lineErrors)
    {
        orderLine.Close();
        std::string lineId = std::to_string(line.Member("id").AsInteger());
        std::string partId = Text(line.Member("item_id"));
        log_("id=" + lineId + "\r\n part_id=" + partId + "\r\n price=" + GeneralNumber(line.Member("price").AsDecimal()) +
             "\r\nquant=" + GeneralNumber(line.Member("quantity").AsDecimal()));
        orderLine.ParamByName("I_ID").SetInt64(line.Member("id").AsInteger());
        orderLine.ParamByName("ORDER_UUID").SetString(orderKey);
        orderLine.ParamByName("PART_ID").SetString(partId);
        orderLine.ParamByName("QUANT").SetInt64(line.Member("quantity").AsInteger());
        orderLine.ParamByName("PRICE").SetDouble(line.Member("price").AsDecimal());
        orderLine.Open();
        std::int32_t errorCode = orderLine.FieldByName("ERROR_CODE").AsInteger();
        if (errorCode >= 0) {
            return false;
        }
        lineErrors += "id=" + lineId + "\r\n(" + std::to_string(errorCode) + ": " +
                      orderLine.FieldByName("ERROR_TEXT").AsString() + ")\r\n";
        return true;
    }

    TIBDatabase& database_;
    const std::int64_t taskId_;
    const TLogProc& log_;
};

}  // namespace

void ImportOrders(TIBDatabase& database, const TLogProc& log)
{
    RunTask("GETORDERS", [&](std::int64_t taskId) { OrderImportRun(database, taskId, log).Run(); });
}

}  // namespace korvantis
