#include "engine/OrderImport.h"

#include "common/QueryFactory.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/Journal.h"
#include "engine/JsonText.h"
#include "engine/MarketplaceRequest.h"
#include "engine/PriceUploadState.h"
#include "engine/StoreReference.h"
#include "platform/Json.h"
#include "platform/StopRequest.h"

#include <cstdio>
#include <map>
#include <optional>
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

TOrdersAnswer ReadOrdersAnswer(std::string_view utf8Answer)
{
    const JsonArraySplit split = SplitArrayMember(utf8Answer, "list", "id");
    TOrdersAnswer answer{JsonDocument::Parse(split.ObjectWithEmptyArray), {}};
    answer.Orders.reserve(split.Elements.size());
    for (std::size_t index = 0; index < split.Elements.size(); ++index) {
        TOfferedOrder& order = answer.Orders.emplace_back();
        order.IdText = split.Elements[index].IdText;
        if (split.Elements[index].Text.size() > kLargestOrderText) {
            order.Unreadable = "The order is " + std::to_string(split.Elements[index].Text.size()) +
                               " bytes of JSON, more than the " + std::to_string(kLargestOrderText) +
                               " an order may take";
            continue;
        }
        try {
            order.Document.emplace(JsonDocument::Parse(split.Elements[index].Text, "The order"));
        } catch (const std::runtime_error& error) {
            order.Unreadable = error.what();
            continue;
        }
        if (!order.Document->Root().IsObject()) {
            throw std::runtime_error("Element " + std::to_string(index) + " of the orders \"list\" is not an object");
        }
    }
    return answer;
}

namespace {

// The whole number an order that cannot be read shows as its id, if it shows one.
std::optional<std::int64_t> SeenOrderId(const std::string& idText)
{
    try {
        const JsonDocument id = JsonDocument::Parse(idText);
        return id.Root().IsInteger() ? std::optional(id.Root().AsInteger()) : std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// How often each integer id stands in the list. An order that cannot be read counts with the
// id it shows, so that no order is taken under the id of another.
std::map<std::int64_t, int> CountOrderIds(const std::vector<TOfferedOrder>& orders)
{
    std::map<std::int64_t, int> counts;
    for (const TOfferedOrder& order : orders) {
        if (order.Document) {
            JsonNode id = order.Document->Root().Member("id");
            if (id.IsInteger()) {
                ++counts[id.AsInteger()];
            }
        } else if (const std::optional<std::int64_t> id = SeenOrderId(order.IdText)) {
            ++counts[*id];
        }
    }
    return counts;
}

// How an order that cannot be read is named: its place in the list and the id it shows, if any.
std::string UnreadableOrderName(std::size_t index, const std::string& idText)
{
    constexpr std::size_t kLongestShownId = 200;
    std::string name = "element " + std::to_string(index) + " of the list";
    if (!idText.empty()) {
        name += " (id " + idText.substr(0, kLongestShownId) + (idText.size() > kLongestShownId ? "..." : "") + ")";
    }
    return name;
}

// An order's id as the answer gives it: a number as it was written (1e23 stays 1e23, which
// the reader holds as 9.999999999999999e+22), anything else as read.
std::string ShownOrderId(const TOfferedOrder& order)
{
    return order.IdText.empty() ? Text(order.Document->Root().Member("id")) : order.IdText;
}

// An order's id: a JSON integer in the 64-bit range, given to one order of the answer only.
std::int64_t ReadOrderId(const TOfferedOrder& order, const std::map<std::int64_t, int>& idCounts)
{
    JsonNode id = order.Document->Root().Member("id");
    if (!id.IsInteger()) {
        throw std::runtime_error("The order's id " +
                                 (id.IsNull() ? std::string("is missing") : QuotedValue(ShownOrderId(order))) +
                                 ": expected a whole number of the 64-bit range");
    }
    if (idCounts.at(id.AsInteger()) > 1) {
        throw std::runtime_error("The order's id " + ShownOrderId(order) +
                                 " stands for more than one order of the answer");
    }
    return id.AsInteger();
}

// What an order keeps of the answer: the answer with its list holding that order alone, in
// the connection's character set.
std::string OrderSource(const JsonNode& answer, const JsonNode& order)
{
    return FromMarketplaceText(JsonTextWithListOf(answer, "list", order));
}

class OrderImportRun {
public:
    OrderImportRun(TIBDatabase& database, std::int64_t taskId, const TLogProc& log)
        : database_(database), taskId_(taskId), log_(log), delivery_(log)
    {
    }

    // What went wrong: the failures (orders the marketplace refused to mark, and orders not
    // taken, with their reasons) and the warning (orders taken whose mark did not get through:
    // the marketplace offers them again and a later run marks them); both empty when every
    // order went in and was marked.
    struct Outcome {
        std::string Failures;
        std::string Warning;
    };

    Outcome Run()
    {
        std::string storeRef = BuildStoreRef(database_);
        TMarketplaceAnswer orders = delivery_.Send("GET", "/exch/v4/orders", storeRef, taskId_);
        const std::string& answer = orders.Answer;
        log_("--\r\n" + orders.Echo + "\r\n--");
        ThrowIfStopRequested();
        KeepAskedWait(TRequestKind::Orders, database_, orders, "the orders request");
        if (!orders.Received) {
            throw std::runtime_error("The orders request got no answer: " + orders.Error + orders.Retries());
        }
        if (!orders.Success()) {
            throw std::runtime_error("The marketplace did not give the orders: " + orders.Echo + orders.Retries());
        }

        // The first query owns the others and the transaction. Whatever leaves the run before
        // its one commit, the guard rolls back what it wrote: no order goes in unmarked.
        auto newOrder = CreateQuery(database_);
        const TTransactionGuard uncommittedWork(*newOrder->Transaction());
        TIBQuery& orderLine = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        // The statements below are the same for every order: each is prepared at its first use
        // and kept for the run.
        TIBQuery& orderClose = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        TIBQuery& failedOrder = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        TIBQuery& acceptedOrder = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        orderClose.SetSQL(kOrderCloseSql);
        failedOrder.SetSQL(kFailedOrderSql);
        acceptedOrder.SetSQL(kAcceptedOrderSql);
        TIBQuery& savepoint = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        TIBQuery& rollbackToSavepoint = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        TIBQuery& releaseSavepoint = CreateQueryInTransaction(*newOrder->Transaction(), *newOrder);
        savepoint.SetSQL("savepoint KV_ORDER_IMPORT");
        rollbackToSavepoint.SetSQL("rollback to savepoint KV_ORDER_IMPORT");
        releaseSavepoint.SetSQL("release savepoint KV_ORDER_IMPORT only");
        newOrder->SetSQL(kNewOrderSql);
        newOrder->Prepare();
        orderLine.SetSQL(kOrderLineSql);
        orderLine.Prepare();

        const TOrdersAnswer offered = ReadOrdersAnswer(ToMarketplaceText(answer));
        const std::map<std::int64_t, int> idCounts = CountOrderIds(offered.Orders);
        std::string exportedIds;
        std::string notTaken;
        const auto leaveOut = [&](const std::string& name, const std::string& reason) {
            log_(EngineText("ОШИБКА: заказ ") + name + ": " + reason);
            notTaken += (notTaken.empty() ? "" : "\r\n") + name + ": " + reason;
        };
        for (std::size_t index = 0; index < offered.Orders.size(); ++index) {
            if (StopRequested()) {
                // Nothing of the run is kept, so nothing is taken twice when the orders come again.
                newOrder->Transaction()->Rollback();
                throw StoppedError();
            }
            const TOfferedOrder& offeredOrder = offered.Orders[index];
            if (!offeredOrder.Document) {
                leaveOut(UnreadableOrderName(index, offeredOrder.IdText), offeredOrder.Unreadable);
                continue;
            }
            JsonNode order = offeredOrder.Document->Root();
            // Each order goes in whole or not at all: a failure rolls back to its savepoint,
            // and the order stays offered, so the next run takes it again.
            savepoint.ExecSQL();
            std::int64_t orderId = 0;
            try {
                orderId = ReadOrderId(offeredOrder, idCounts);
                ImportOrder(order, orderId, OrderSource(offered.Rest.Root(), order),
                            {*newOrder, orderLine, orderClose, failedOrder, acceptedOrder});
            } catch (...) {
                rollbackToSavepoint.ExecSQL();
                leaveOut(BoundedValue(ShownOrderId(offeredOrder)), HandledErrorText());
                continue;
            }
            releaseSavepoint.ExecSQL();
            exportedIds += std::to_string(orderId) + ",";
        }
        newOrder->Transaction()->Commit();

        Outcome outcome;
        if (!exportedIds.empty()) {
            exportedIds.pop_back();
            // Committed orders are marked even when a stop is requested: unmarked, they would come again.
            TMarketplaceAnswer mark = delivery_.Send("POST", "/exch/v4/orders/exported",
                                                     MarkExportedBody(exportedIds), taskId_, false);
            log_("--mark exported--\r\n" + (mark.Received ? mark.Echo : std::string()) + "\r\n--");
            KeepAskedWait(TRequestKind::Orders, database_, mark, "the mark of the orders exported");
            // Only the marketplace's refusal fails the import; a mark that did not get through
            // waits for the orders to be offered again, as they are while unmarked.
            if (!mark.Success() && IsMarketplaceVerdict(mark)) {
                outcome.Failures = "Orders taken into the database but not marked exported (offered again by the "
                                   "marketplace): " + exportedIds + "; the mark request: " + mark.Outcome();
            } else if (!mark.Success()) {
                outcome.Warning = "Orders taken into the database but not yet marked exported: " + exportedIds +
                                  "; the mark request did not get through (" + mark.Outcome() +
                                  "): the marketplace offers them again, and a later run marks them";
            }
        }
        if (!notTaken.empty()) {
            outcome.Failures += (outcome.Failures.empty() ? "" : "\r\n") +
                                std::string("Orders not taken (offered again next time):\r\n") + notTaken;
        }
        return outcome;
    }

private:
    // The statements that take one order in.
    struct OrderStatements {
        TIBQuery& NewOrder;
        TIBQuery& OrderLine;
        TIBQuery& OrderClose;
        TIBQuery& FailedOrder;
        TIBQuery& AcceptedOrder;
    };

    void ImportOrder(const JsonNode& order, std::int64_t orderId, const std::string& orderSource,
                     const OrderStatements& statements)
    {
        TIBQuery& newOrder = statements.NewOrder;
        TIBQuery& orderClose = statements.OrderClose;
        log_("id=" + std::to_string(orderId) + " from " + BoundedValue(Text(order.Member("fio"))));
        auto status = static_cast<std::int32_t>(order.Member("status_id").AsInteger());

        newOrder.Close();
        newOrder.ParamByName("vnum").SetInt64(orderId);
        newOrder.ParamByName("ORDER_DATE").SetDateTime(LocalOrderDate(order.Member("creation_date").AsInteger()));
        // A customer's names keep "?" for what the database cannot store, as the connection's
        // own set does for what it cannot carry; the goods ids below stay exact.
        newOrder.ParamByName("CLIENT_NAME").SetString(database_.StorableText(Text(order.Member("fio"))));
        newOrder.ParamByName("CLIENT_EMAIL").SetString(database_.StorableText(Text(order.Member("email"))));
        newOrder.ParamByName("CLIENT_PHONE").SetString(database_.StorableText(Text(order.Member("phone"))));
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
                lineRefused |= AddOrderLine(items[index], orderKey, statements.OrderLine, lineErrors);
            }
        }

        orderClose.Close();
        orderClose.ParamByName("ORDER_UUID").SetString(orderKey);
        orderClose.ParamByName("STATUS").SetInteger(1);
        orderClose.ParamByName("STATUS_INFO").SetString("");
        orderClose.ParamByName("SUMMA").SetDouble(order.Member("total_amount").AsDecimal());
        orderClose.Open();
        bool closeRefused = orderClose.FieldByName("ERROR_CODE").AsInteger() < 0;

        std::string source = lineErrors + "---" + orderSource;
        TIBQuery* sourceUpdate = &statements.AcceptedOrder;
        if (closeRefused || lineRefused) {
            std::string statusInfo = orderClose.FieldByName("ERROR_TEXT").AsString();
            sourceUpdate = &statements.FailedOrder;
            sourceUpdate->ParamByName("STATUS_INFO").SetString(database_.StorableText(statusInfo));
        }
        orderClose.Close();
        sourceUpdate->ParamByName("I_SOURCE").SetString(database_.StorableText(source));
        sourceUpdate->ParamByName("order_uuid").SetString(orderKey);
        sourceUpdate->ExecSQL();
    }

    // Adds one line; true when the host database refused it (its note then goes to lineErrors).
    bool AddOrderLine(const JsonNode& line, const std::string& orderKey, TIBQuery& orderLine, std::string& lineErrors)
    {
        orderLine.Close();
        std::string lineId = std::to_string(line.Member("id").AsInteger());
        std::string partId = Text(line.Member("item_id"));
        log_("id=" + lineId + "\r\n part_id=" + BoundedValue(partId) + "\r\n price=" + GeneralNumber(line.Member("price").AsDecimal()) +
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
    TDelivery delivery_;
};

}  // namespace

TTaskEnd ImportOrders(TIBDatabase& database, const TLogProc& log)
{
    return RunTask("GETORDERS", log, [&](std::int64_t taskId) {
        const auto [failures, warning] = OrderImportRun(database, taskId, log).Run();
        if (!failures.empty()) {
            throw std::runtime_error(warning.empty() ? failures : failures + "\r\n" + warning);
        }
        return warning;
    });
}


std::vector<TStatementText> OrderImportStatements()
{
    return {{"a new order (KV$PR_NEW_ORDER)", kNewOrderSql},
            {"an order line (KV$PR_ORDER_ADD)", kOrderLineSql},
            {"an order closed (KV$PR_COMMIT_ORDER)", kOrderCloseSql},
            {"an order that failed", kFailedOrderSql},
            {"an order taken", kAcceptedOrderSql}};
}

}  // namespace korvantis
