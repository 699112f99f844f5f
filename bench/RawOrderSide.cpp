/*
 * Runs the order import and the order status upload straight on Firebird and libcurl and times
 * both. Each entry point attaches, warms up the attachment and creates the HTTP client before its
 * stopwatch starts, then sends its requests through JournalledRequest. The import parses the
 * fetched list and takes the orders in one transaction, using the prepared statements and reused
 * messages of OrderStatements. The upload walks a cursor of waiting tasks and sends one request
 * for each. An unsuccessful request ends the import, while the upload records it against the task
 * and goes on. Firebird errors leave both as RawDatabaseFailure.
 */
#include "bench/RawOrderSide.h"

#include "bench/BenchProcess.h"
#include "bench/RawFirebirdApi.h"
#include "bench/RawHttp.h"

#include "common/Helpers.h"
#include "engine/MarketplaceRequest.h"
#include "engine/OrderImport.h"
#include "engine/OrderStatusUpload.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/PercentEncoding.h"
#include "platform/ProgramFolder.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace korvantis::bench {

namespace {

using nlohmann::json;

// As the journal keeps a request's data: its first 1024 characters in the connection's set.
std::string JournalledData(const std::string& utf8, const std::string& characterSet)
{
    return FromUtf8(Utf8Prefix(utf8, 1024), characterSet);
}

// One journalled marketplace request: the KV$PROT row opened, the request, the "_answer"
// file, the row closed with the status line and the answer.
RawHttpAnswer JournalledRequest(RawJournal& journal, RawHttpClient& http, const RawExchange& exchange,
                                const std::string& method, const std::string& path, const std::string& utf8Data,
                                std::int64_t taskId)
{
    std::string url = exchange.BaseUrl + path + "?mc=" + PercentEncode(exchange.McCode);
    // A GET carries its data in the query string; Send ignores the body passed to it for that
    // method.
    if (method == "GET") {
        url += "&data=" + PercentEncode(utf8Data);
    }
    const std::int64_t protocolId =
        journal.OpenProtocolEntry(method, path, JournalledData(utf8Data, exchange.CharacterSet), taskId);
    RawHttpAnswer answer = http.Send(method, url, utf8Data);
    // The file gets the answer's bytes as they arrived, before the conversion to the connection's
    // character set.
    StringToFile(answer.Body, WorkFilePath("_answer"));
    const std::string statusLine = "ResultCode=" + std::to_string(answer.Status) + " (" + answer.ReasonPhrase + ")";
    const std::string text = FromUtf8(answer.Body, exchange.CharacterSet);
    // The status line is written twice for a failure: a 404 is stored as "ResultCode=404 (Not
    // Found)", the same line again, then the answer. A 200 has it once.
    journal.CloseProtocolEntry(answer.Status == 200 ? 1 : -1,
                               statusLine + "\r\n" + (answer.Status == 200 ? text : statusLine + "\r\n" + text),
                               protocolId);
    // Thrown only after the row is closed, so that a refused request is journalled with its answer
    // too.
    if (answer.Status != 200) {
        throw std::runtime_error(method + " " + path + " answered " + statusLine + ": " + answer.Body.substr(0, 300));
    }
    // Callers get the body in the connection's character set: the upload stores it as it is, the
    // import turns it back into UTF-8 before parsing.
    answer.Body = text;
    return answer;
}

// A new attachment's first statement pays for what it sets up once; the engine's connection has
// read and written PARAMS before its timing starts, so the floor's reads them first too.
void WarmUp(Firebird::IAttachment* attachment)
{
    ThrowingStatus status;
    Transaction transaction(&status, attachment);
    Statement select(&status, attachment, transaction.Get(),
                     "select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_URL'");
    Message output = Message::Output(&status, select);
    select.Execute(&status, transaction.Get(), nullptr, &output);
    transaction.Commit(&status);
}

// Selecting from rdb$database, which has a single row, yields one row even if PARAMS lacks the id;
// the column is then null.
std::string StoreId(Firebird::IAttachment* attachment)
{
    ThrowingStatus status;
    Transaction transaction(&status, attachment);
    Statement select(&status, attachment, transaction.Get(),
                     "select (select PARAM_VALUE from params where param_id='KORVANTIS_STORE_UUID') as "
                     "KORVANTIS_STORE_UUID from rdb$database");
    Message output = Message::Output(&status, select);
    select.Execute(&status, transaction.Get(), nullptr, &output);
    transaction.Commit(&status);
    return std::string(Trim(output.Text(0)));
}

// A text member as the engine reads it: a string as it is, anything else as JSON.
std::string TextOf(const json& value, const std::string& characterSet)
{
    // dump() would put quotes around a string, so strings are taken directly. A number 42 becomes
    // the text 42, and a JSON null the text null.
    return FromUtf8(value.is_string() ? value.get_ref<const std::string&>() : value.dump(), characterSet);
}

// The order import's statement for the purpose, from the engine's list.
const std::string& OrderImportSql(const std::string& purpose)
{
    // Built at the first call and kept for the whole run, so the reference returned stays valid.
    static const std::vector<TStatementText> statements = OrderImportStatements();
    return EngineSql(statements, purpose);
}

// The order statements with their messages, each prepared once in the import's transaction;
// those that only a failure needs, at their first use, as the engine does. The savepoints are
// the engine's too; they are not in its list, which holds what can be prepared on its own.
class OrderStatements {
public:
    // The name lists follow the indexes that ImportOrder fills, for example ORDER_UUID 0, STATUS
    // 1, STATUS_INFO 2 and SUMMA 3 for the close; change both together. The messages are made with
    // the status parameter because the member status_ is initialized after them.
    OrderStatements(ThrowingStatus& status, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction)
        : savepoint(&status, attachment, transaction, "savepoint KV_ORDER_IMPORT"),
          releaseSavepoint(&status, attachment, transaction, "release savepoint KV_ORDER_IMPORT only"),
          newOrder(&status, attachment, transaction, OrderImportSql("a new order (KV$PR_NEW_ORDER)"),
                   {"vnum", "ORDER_DATE", "CLIENT_NAME", "CLIENT_EMAIL", "CLIENT_PHONE", "CLIENT_UUID", "i_status"}),
          orderLine(&status, attachment, transaction, OrderImportSql("an order line (KV$PR_ORDER_ADD)"),
                    {"I_ID", "ORDER_UUID", "PART_ID", "QUANT", "PRICE"}),
          orderClose(&status, attachment, transaction, OrderImportSql("an order closed (KV$PR_COMMIT_ORDER)"),
                     {"ORDER_UUID", "STATUS", "STATUS_INFO", "SUMMA"}),
          acceptedOrder(&status, attachment, transaction, OrderImportSql("an order taken"),
                        {"I_SOURCE", "order_uuid"}),
          newOrderInput(Message::Input(&status, newOrder)),
          newOrderOutput(Message::Output(&status, newOrder)),
          orderLineInput(Message::Input(&status, orderLine)),
          orderLineOutput(Message::Output(&status, orderLine)),
          orderCloseInput(Message::Input(&status, orderClose)),
          orderCloseOutput(Message::Output(&status, orderClose)),
          acceptedOrderInput(Message::Input(&status, acceptedOrder)),
          status_(status),
          attachment_(attachment),
          transaction_(transaction)
    {
    }

    // Prepared when the first order raises, then reused for later ones; the transaction must still
    // be open at that moment.
    Statement& RollbackToSavepoint()
    {
        if (!rollbackToSavepoint_) {
            rollbackToSavepoint_ = std::make_unique<Statement>(&status_, attachment_, transaction_,
                                                               "rollback to savepoint KV_ORDER_IMPORT");
        }
        return *rollbackToSavepoint_;
    }
    // Makes the statement and its input message together, so that one is never there without the
    // other once this has returned.
    Statement& FailedOrder()
    {
        if (!failedOrder_) {
            const std::vector<std::string> parameters{"STATUS_INFO", "I_SOURCE", "order_uuid"};
            failedOrder_ = std::make_unique<Statement>(&status_, attachment_, transaction_,
                                                       OrderImportSql("an order that failed"), parameters);
            failedOrderInput_ = std::make_unique<Message>(Message::Input(&status_, *failedOrder_));
        }
        return *failedOrder_;
    }
    Message& FailedOrderInput()
    {
        // Ensures that the message exists, so callers may ask for the message or the statement
        // first.
        FailedOrder();
        return *failedOrderInput_;
    }

    // Members are built in the order declared here, whatever the initializer list says. The
    // statements must stay above the messages, since each message is made from a statement already
    // prepared.
    Statement savepoint;
    Statement releaseSavepoint;
    Statement newOrder;
    Statement orderLine;
    Statement orderClose;
    Statement acceptedOrder;
    Message newOrderInput;
    Message newOrderOutput;
    Message orderLineInput;
    Message orderLineOutput;
    Message orderCloseInput;
    Message orderCloseOutput;
    Message acceptedOrderInput;

private:
    // Held by reference for the statements prepared later, so the caller's status has to outlive
    // this object.
    ThrowingStatus& status_;
    Firebird::IAttachment* attachment_;
    Firebird::ITransaction* transaction_;
    std::unique_ptr<Statement> rollbackToSavepoint_;
    std::unique_ptr<Statement> failedOrder_;
    std::unique_ptr<Message> failedOrderInput_;
};

// One order through the three procedures and its I_SOURCE update; false when the host refused
// a line or the close (the order is then marked failed, as the engine does).
bool ImportOrder(ThrowingStatus& status, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                 OrderStatements& statements, const json& order, const std::string& characterSet)
{
    // The messages are shared by all orders, so every input field is set again each time, the null
    // CLIENT_UUID included; otherwise a value of the previous order would be sent.
    Message& newOrder = statements.newOrderInput;
    Message& orderKeyRow = statements.newOrderOutput;
    newOrder.SetInteger(0, order.at("id").get<std::int64_t>());
    const double utcDays = UnixToDateTime(order.at("creation_date").get<std::int64_t>()).Days;
    // The offset is subtracted in hours: with UtcOffsetHours() at -3, day 45000.5 becomes (1080012
    // + 3) / 24 = 45000.625.
    const FirebirdTimestamp orderDate = DateTimeToFirebird(DateTime{(utcDays * 24 - UtcOffsetHours()) / 24});
    newOrder.SetTimestamp(1, orderDate.Date, orderDate.Time);
    newOrder.SetText(2, TextOf(order.at("fio"), characterSet));
    newOrder.SetText(3, TextOf(order.at("email"), characterSet));
    newOrder.SetText(4, TextOf(order.at("phone"), characterSet));
    newOrder.SetNull(5);
    const std::int64_t orderStatus = order.at("status_id").get<std::int64_t>();
    newOrder.SetInteger(6, orderStatus);
    statements.newOrder.Execute(&status, transaction, &newOrder, &orderKeyRow);
    // This key, returned by the new-order procedure, ties the lines, the close and the final
    // update to the order.
    const std::string orderKey = orderKeyRow.Text(0);

    std::string lineErrors;
    bool refused = false;
    // An order with status_id 3 gets no lines, but it is still created, closed and given its
    // I_SOURCE.
    if (orderStatus != 3) {
        Message& line = statements.orderLineInput;
        Message& outcome = statements.orderLineOutput;
        for (const json& item : order.at("items")) {
            const std::int64_t lineId = item.at("id").get<std::int64_t>();
            line.SetInteger(0, lineId);
            line.SetText(1, orderKey);
            line.SetText(2, TextOf(item.at("item_id"), characterSet));
            line.SetInteger(3, item.at("quantity").get<std::int64_t>());
            line.SetDouble(4, item.at("price").get<double>());
            statements.orderLine.Execute(&status, transaction, &line, &outcome);
            // Only a negative code is a refusal; null counts as 0. The loop goes on after one, so
            // that lineErrors gathers all the refused lines.
            const std::int64_t errorCode = outcome.IsNull(0) ? 0 : outcome.Integer(0);
            if (errorCode < 0) {
                lineErrors += "id=" + std::to_string(lineId) + "\r\n(" + std::to_string(errorCode) + ": " +
                              outcome.Text(1) + ")\r\n";
                refused = true;
            }
        }
    }

    Message& close = statements.orderCloseInput;
    Message& closeOutcome = statements.orderCloseOutput;
    // The order is closed with the same STATUS even when lines were refused; the refusal shows
    // only in the update that follows.
    close.SetText(0, orderKey);
    close.SetInteger(1, 1);
    close.SetText(2, "");
    close.SetDouble(3, order.at("total_amount").get<double>());
    statements.orderClose.Execute(&status, transaction, &close, &closeOutcome);
    // Combined with |= so that a close that went well does not wipe out an earlier line refusal.
    refused |= !closeOutcome.IsNull(0) && closeOutcome.Integer(0) < 0;

    // Only the JSON part is converted here. It is written anew from the parsed order, so its
    // members come out sorted by name and not as the marketplace sent them. Without line errors
    // the text starts with "---".
    const std::string source = lineErrors + "---" + FromUtf8("{\"list\":[" + order.dump() + "]}", characterSet);
    if (refused) {
        Message& failed = statements.FailedOrderInput();
        // STATUS_INFO gets the text of the close alone; the messages of refused lines are kept in
        // I_SOURCE.
        failed.SetText(0, closeOutcome.IsNull(1) ? std::string() : closeOutcome.Text(1));
        failed.SetBlob(1, attachment, transaction, source);
        failed.SetText(2, orderKey);
        statements.FailedOrder().Execute(&status, transaction, &failed);
    } else {
        Message& accepted = statements.acceptedOrderInput;
        accepted.SetBlob(0, attachment, transaction, source);
        accepted.SetText(1, orderKey);
        statements.acceptedOrder.Execute(&status, transaction, &accepted);
    }
    return !refused;
}

}  // namespace

RawOrderSideResult ImportOrdersRaw(const RawExchange& exchange)
{
    try {
        // Declared first and so destroyed last, after the journal, the transaction and the
        // statements that use its pointer.
        Attachment attachment(exchange.Database, exchange.CharacterSet);
        ThrowingStatus status;
        RawOrderSideResult result;
        WarmUp(attachment.Get());
        // libcurl's global set-up is made once at the start of a program, before any timing.
        RawHttpClient http(exchange.AuthToken, true);
        Stopwatch stopwatch;
        RawJournal journal(attachment.Get(), "KV$PROT", "gen_kv$prot_id");

        const std::string storeId = StoreId(attachment.Get());
        const std::string storeRef = "{\"store_id\": \"" + storeId + "\"}";
        StringToFile(storeRef, WorkFilePath("_delete_" + storeId + ".json"));
        const std::int64_t taskId = journal.CreateTask("GETORDERS", "", 1);
        const RawHttpAnswer orders = JournalledRequest(journal, http, exchange, "GET", "/exch/v4/orders",
                                                       ToUtf8(storeRef, exchange.CharacterSet), taskId);
        // json::parse raises on malformed text; that is no Firebird exception, so it reaches the
        // caller unchanged.
        const json answer = json::parse(ToUtf8(orders.Body, exchange.CharacterSet));

        std::string exportedIds;
        {
            Transaction transaction(&status, attachment.Get());
            OrderStatements statements(status, attachment.Get(), transaction.Get());
            for (const json& order : answer.at("list")) {
                // Each order gets its own savepoint in the shared transaction, so undoing one
                // leaves the orders before it in place.
                statements.savepoint.Execute(&status, transaction.Get(), nullptr);
                try {
                    // A refused order counts as failed but keeps its rows, and its id is still
                    // reported as exported. Only an order that raised is undone and left out of
                    // the report.
                    const bool taken = ImportOrder(status, attachment.Get(), transaction.Get(), statements, order,
                                                   exchange.CharacterSet);
                    ++(taken ? result.Done : result.Failed);
                } catch (const Firebird::FbException&) {
                    // The rollback keeps the savepoint itself, and the next order's savepoint of
                    // the same name replaces it, so no release is needed. A missing or mistyped
                    // JSON member is not caught here and ends the import before the commit.
                    statements.RollbackToSavepoint().Execute(&status, transaction.Get(), nullptr);
                    ++result.Failed;
                    continue;
                }
                statements.releaseSavepoint.Execute(&status, transaction.Get(), nullptr);
                exportedIds += std::to_string(order.at("id").get<std::int64_t>()) + ",";
            }
            // Committed before the POST below, so that the marketplace is told only of orders
            // already stored.
            transaction.Commit(&status);
        }
        // Ids 101 and 102 were gathered as "101,102,"; dropping the last comma gives {"id":
        // [101,102]}. With no ids, no request is made.
        if (!exportedIds.empty()) {
            exportedIds.pop_back();
            JournalledRequest(journal, http, exchange, "POST", "/exch/v4/orders/exported",
                              "{\"id\": [" + exportedIds + "]}", taskId);
        }
        journal.FinishTask(1, "", taskId);
        result.Seconds = stopwatch.WallSeconds();
        result.CpuSeconds = stopwatch.CpuSeconds();
        return result;
    } catch (const Firebird::FbException& error) {
        throw RawDatabaseFailure(error);
    }
}

RawOrderSideResult UploadOrderStatusesRaw(const RawExchange& exchange)
{
    try {
        Attachment attachment(exchange.Database, exchange.CharacterSet);
        ThrowingStatus status;
        RawOrderSideResult result;
        WarmUp(attachment.Get());
        // libcurl's global set-up is made once at the start of a program, before any timing.
        RawHttpClient http(exchange.AuthToken, true);
        Stopwatch stopwatch;
        RawJournal journal(attachment.Get(), "KV$PROT", "gen_kv$prot_id");

        // The cursor and the task blobs are read in this transaction, so it stays open for the
        // whole loop. The journal is given only the attachment and does not write through it.
        Transaction cycle(&status, attachment.Get());
        Statement tasks(&status, attachment.Get(), cycle.Get(),
                        EngineSql(OrderStatusUploadStatements(), "the waiting status changes"),
                        std::vector<std::string>{});
        Message task = Message::Output(&status, tasks);
        // Owned by a smart pointer so that the cursor is released if something in the loop raises.
        std::unique_ptr<Firebird::IResultSet, RawReleaser> cursor(
            tasks.Get()->openCursor(&status, cycle.Get(), nullptr, nullptr, task.Metadata(), 0));
        // Each fetch overwrites the same message buffer, so the task id and blob are read out
        // before the next one.
        while (cursor->fetchNext(&status, task.Data()) == Firebird::IStatus::RESULT_OK) {
            const std::int64_t taskId = task.Integer(0);
            const std::string body = BuildStatusBody(task.Blob(1, attachment.Get(), cycle.Get()));
            journal.StartTask(taskId);
            try {
                const RawHttpAnswer sent = JournalledRequest(journal, http, exchange, "POST", "/exch/v4/orders",
                                                             ToWellFormedUtf8(body, exchange.CharacterSet), taskId);
                journal.FinishTask(1, sent.Body, taskId);
                ++result.Done;
            } catch (const std::runtime_error& error) {
                journal.FinishTask(-2, error.what(), taskId);
                ++result.Failed;
            }
        }
        // A successful close also releases the cursor, so the pointer must give it up without
        // releasing it again. If close raises, the pointer still owns it.
        cursor->close(&status);
        cursor.release();  // close released it
        cycle.Commit(&status);
        // Read after the commit, so that its cost is part of the measured time.
        result.Seconds = stopwatch.WallSeconds();
        result.CpuSeconds = stopwatch.CpuSeconds();
        return result;
    } catch (const Firebird::FbException& error) {
        throw RawDatabaseFailure(error);
    }
}

}  // namespace korvantis::bench
