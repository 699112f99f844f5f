// New orders from the sandbox into the reference database through its real procedures, and
// the status changes the pharmacy queues, sent back.

#include "engine/OrderImport.h"
#include "engine/OrderStatusUpload.h"
#include "common/QueryFactory.h"
#include "engine/MarketplaceRequest.h"
#include "platform/ProgramFolder.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::TimeZone;
using testing::LogCollector;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

// The constructor below stores this id as the database's store parameter and the tests seed the
// sandbox's orders under it. If the two differed, the import would ask for a store that has no
// orders.
const char* kStoreId = "store-orders";

// Runs the import against a test database and a sandbox marketplace and then looks at both sides:
// the task, order and protocol rows, and the sandbox's lists of new and exported orders. Text read
// from the database or the log is compared in WIN1251, which is why the Cyrillic literals go
// through Win1251.
class OrderExchange : public testing::MarketplaceTest {
protected:
    OrderExchange() { database_.SetParam("KORVANTIS_STORE_UUID", kStoreId); }

    static json Order(std::int64_t id, int status, json items)
    {
        json order = {{"id", id},          {"fio", "Иванов Иван"}, {"email", "ivanov@example.com"},
                      {"phone", "+79990000000"}, {"status_id", status}, {"creation_date", 1709629200},
                      {"total_amount", 250.5}};
        // A null leaves the key out altogether, while json::array() sends an empty list. The
        // import treats the two differently: a missing "items" gets an order left out, an empty
        // one is accepted.
        if (!items.is_null()) {
            order["items"] = std::move(items);
        }
        return order;
    }
    // The default price makes sums easy to check: two lines of one piece each come to the 250.5
    // that Order gives as its total.
    static json Line(std::int64_t id, const char* itemId, double quantity, double price = 125.25)
    {
        return {{"id", id}, {"item_id", itemId}, {"quantity", quantity}, {"price", price}};
    }

    // The newest task row of a type as "STATUS|ENDFLAG|ENDTEXT".
    std::string LastTask(const std::string& type)
    {
        // A task that has not ended has a NULL ENDFLAG and would turn the whole text into NULL
        // without the coalesce. "1|1|" is a run that ended well with nothing to report, "1|-2|..."
        // one that failed.
        return database_.Scalar("select STATUS || '|' || coalesce(ENDFLAG, '<null>') || '|' || coalesce(ENDTEXT, '') "
                                "from I_ORDER_TASKS where ID = (select max(ID) from I_ORDER_TASKS where TASK_TYPE = '" +
                                type + "')");
    }

    std::string OrderRow(std::int64_t vnum, const std::string& columns)
    {
        return database_.Scalar("select " + columns + " from I_ORDERS where VNUM = " + std::to_string(vnum));
    }

    std::string Count(const std::string& sql) { return database_.Scalar("select count(*) from " + sql); }

    // Asks the sandbox anew at each call, so a value kept from before an import does not show what
    // the import changed.
    json Store() { return sandbox_.State()["stores"][kStoreId]; }

};

TEST_F(OrderExchange, AnEmptyListWritesNothingAndMarksNothing)
{
    sandbox_.SeedOrders(kStoreId, json::array());
    std::string ordersBefore = Count("I_ORDERS");
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(Count("I_ORDERS"), ordersBefore);
    // The whole log is compared: the answer is logged between dashes and nothing follows it, so no
    // mark request was attempted for an empty list.
    EXPECT_EQ(log_.Lines, std::vector<std::string>{"--\r\n{\"list\":[]}\r\n--"});
    EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders/exported'"), "0");
}

TEST_F(OrderExchange, ARefusedLineMarksItsOrderAndTheNextOrderIsTaken)
{
    // The first line of order 11 names goods that the database does not have, its second line is
    // good. A refused line gives the order the status -3 but does not stop the import or the
    // export of either order.
    sandbox_.SeedOrders(kStoreId, json::array({Order(11, 1, {Line(1, "999999", 1), Line(2, "100001", 1)}),
                                               Order(12, 1, {Line(3, "100002", 1)})}));
    ImportOrders(*connection_, log_.Proc());

    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(OrderRow(11, "STATUS || '|' || coalesce(STATUS_INFO, '<null>')"), "-3|");
    std::string source11 = OrderRow(11, "I_SOURCE");
    // I_SOURCE begins with one note for each refused line, then "---" and the order's own part of
    // the answer. The notes have to be emptied between orders, which the check on order 12 proves.
    EXPECT_TRUE(source11.starts_with("id=1\r\n(-2: " + Win1251("Товар с кодом «999999» не найден"))) << source11;
    EXPECT_NE(source11.find(")\r\n---{\"list\":[{"), std::string::npos) << source11;
    std::string source12 = OrderRow(12, "I_SOURCE");
    EXPECT_TRUE(source12.starts_with("---{\"list\":[{")) << "notes of order 11 reached order 12: " << source12;
    EXPECT_NE(source12.find("\"id\":12"), std::string::npos) << source12;
    EXPECT_EQ(source12.find("\"id\":11"), std::string::npos) << "an order keeps the answer with itself alone";
    EXPECT_TRUE(source12.ends_with("}]}")) << source12;
    EXPECT_NE(OrderRow(12, "STATUS"), "-3");
    EXPECT_EQ(Count("ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM = 12"), "1");

    // One request marks both orders, the refused one included; otherwise the marketplace would
    // offer it again on the next run. It is the last request because the mark follows the work on
    // the orders.
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [11,12]}");
    EXPECT_EQ(Store()["new_orders"].size(), 0u);
    EXPECT_EQ(Store()["exported_orders"].size(), 2u);
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(), Win1251("id=11 from Иванов Иван")), log_.Lines.end());
    EXPECT_TRUE(log_.Lines.back().starts_with("--mark exported--\r\n")) << log_.Lines.back();
}

TEST_F(OrderExchange, ACancelledOrderIsClosedWithoutLinesAndExported)
{
    // Status 3 is a cancellation. The order is seeded with a line that could be inserted, so that
    // the zero count below shows the line was skipped and not refused.
    sandbox_.SeedOrders(kStoreId, json::array({Order(21, 3, {Line(1, "100001", 1)})}));
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(OrderRow(21, "I_STATUS"), "3");
    EXPECT_EQ(Count("ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM = 21"), "0");
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(), Win1251("Отмена заказа - вставка позиций пропущена")),
              log_.Lines.end());
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [21]}");
}

// Separates two readings of ERROR_CODE: NULL counts as success for a line, and a negative code
// from the close puts -3 and the procedure's text into the order. Neither makes the task fail.
TEST_F(OrderExchange, ARefusedCloseAndANullErrorCodeAreReadAsTheHostSays)
{
    // The host's procedures, replaced for this test: lines report a NULL code, the close refuses.
    database_.Execute(
        "create or alter procedure KV$PR_ORDER_ADD (I_ID bigint, ORDER_UUID varchar(64), PART_ID varchar(255), "
        "QUANT bigint, PRICE double precision) returns (ERROR_CODE integer, ERROR_TEXT varchar(1000)) as "
        "begin ERROR_CODE = null; ERROR_TEXT = null; suspend; end");
    // The replacement refuses whatever it is given, so the outcome does not depend on the order's
    // content. It is created in this test's database and must keep the parameters and columns that
    // the import uses.
    database_.Execute(
        "create or alter procedure KV$PR_COMMIT_ORDER (ORDER_UUID varchar(64), STATUS integer, STATUS_INFO "
        "varchar(1000), SUMMA double precision) returns (ERROR_CODE integer, ERROR_TEXT varchar(1000)) as "
        "begin ERROR_CODE = -7; ERROR_TEXT = 'closing refused'; suspend; end");
    sandbox_.SeedOrders(kStoreId, json::array({Order(31, 1, {Line(1, "100001", 1)})}));
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(OrderRow(31, "STATUS || '|' || STATUS_INFO"), "-3|closing refused");
    EXPECT_TRUE(OrderRow(31, "I_SOURCE").starts_with("---{")) << "a NULL code is no refusal";
}

TEST_F(OrderExchange, OrderValuesReachTheProceduresAsTheirTypesSay)
{
    // POSIX writes zones with the sign reversed, so MSK-3 is three hours east of UTC. That is why
    // the creation date 0 is stored as 03:00 local time.
    TimeZone moscow("MSK-3");
    json order = Order(41, 1, {Line(7, "100003", 2.5, 99.9)});
    order.erase("fio");
    order.erase("email");
    order.erase("phone");
    order.erase("total_amount");
    order["creation_date"] = 0;
    sandbox_.SeedOrders(kStoreId, json::array({order}));
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    // Fields that the order lacks arrive as empty strings, not as NULL: three empty values and
    // their separators give "|||", where a NULL would show as <null>.
    EXPECT_EQ(OrderRow(41, "coalesce(CLIENT_NAME, '<null>') || '|' || coalesce(CLIENT_EMAIL, '<null>') || '|' || "
                           "coalesce(CLIENT_PHONE, '<null>') || '|' || ORDER_DATE"),
              "|||1970-01-01 03:00:00.0000");
    // The quantity parameter is a whole number, so 2.5 is stored as 2, while the log line below
    // still shows the 2.5 that was received.
    EXPECT_EQ(database_.Scalar("select l.QUANT from ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID "
                               "where o.VNUM = 41"),
              "2");
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(), "id=7\r\n part_id=100003\r\n price=99.9\r\nquant=2.5"),
              log_.Lines.end());
}

TEST_F(OrderExchange, AnswersThatAreNoOrderListFailTheTaskAndWriteNothing)
{
    // A null Fault or Orders means that the case does not use it. The 400 and 500 cases carry a
    // well-formed empty list, so they fail by their status and not by their body. In the last case
    // a good order stands before the bad element: a list that is malformed itself is refused
    // whole, unlike a list with one order that lacks its items.
    const struct {
        const char* Name;
        json Fault;
        json Orders;
    } cases[] = {
        {"not JSON", {{"status", 200}, {"body", "<html>busy</html>"}}, nullptr},
        {"no list", {{"status", 200}, {"body", "{\"orders\": []}"}}, nullptr},
        {"a request refused", {{"status", 400}, {"body", "{\"list\": []}"}}, nullptr},
        {"an error every time", {{"status", 500}, {"once", false}, {"body", "{\"list\": []}"}}, nullptr},
        {"a dropped connection every time", {{"drop", true}, {"once", false}}, nullptr},
        {"a list element that is no object", nullptr, json::array({Order(51, 1, {Line(1, "100001", 1)}), 52})},
    };
    for (const auto& testCase : cases) {
        // Drops the faults and orders of the case before. Two of the faults are set to repeat and
        // would otherwise spoil the cases after them.
        sandbox_.Reset();
        if (!testCase.Fault.is_null()) {
            json fault = testCase.Fault;
            fault["path"] = "/exch/v4/orders";
            // Status changes are posted to the same path, so the method restricts the fault to the
            // request for the list.
            fault["method"] = "GET";
            sandbox_.InjectFault(fault);
        }
        if (!testCase.Orders.is_null()) {
            sandbox_.SeedOrders(kStoreId, testCase.Orders);
        }
        std::string ordersBefore = Count("I_ORDERS");
        ImportOrders(*connection_, log_.Proc());
        std::string task = LastTask("GETORDERS");
        EXPECT_TRUE(task.starts_with("1|-2|")) << testCase.Name << ": " << task;
        EXPECT_EQ(Count("I_ORDERS"), ordersBefore) << testCase.Name;
        EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders/exported'"), "0") << testCase.Name;
    }
}

TEST_F(OrderExchange, AnOrderWithoutItemsIsLeftOutAloneAndTheOthersAreTakenOnce)
{
    // The order without items stands between two good ones, so the test sees both that work
    // already done is kept and that the run goes on after the failure.
    sandbox_.SeedOrders(kStoreId, json::array({Order(61, 1, {Line(1, "100001", 1)}), Order(62, 1, nullptr),
                                               Order(63, 1, {Line(1, "100001", 1)})}));
    // ORDERS is the host's own table, which the import fills through the procedures. It is counted
    // as well as I_ORDERS because a rollback of one order has to undo both.
    const int ordersBefore = std::stoi(Count("ORDERS"));
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    std::string task = LastTask("GETORDERS");
    EXPECT_TRUE(task.starts_with("1|-2|")) << task;
    EXPECT_NE(task.find("62: Order 62 has no \"items\" array"), std::string::npos) << task;
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_EQ(Count("I_ORDERS where VNUM in (61, 63)"), "2");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 62"), "0") << "the order is rolled back whole";
    EXPECT_EQ(std::stoi(Count("ORDERS")), ordersBefore + 2) << "the host order of the order left out is gone too";
    // Order 62 stays on offer because its id is left out of the mark request; marking it would
    // lose the order for good.
    EXPECT_EQ(Store()["new_orders"].size(), 1u) << "only the orders taken are marked exported";
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(),
                        Win1251("ОШИБКА: заказ 62: Order 62 has no \"items\" array")),
              log_.Lines.end());

    // Once the marketplace sends its items, the order comes in once and the others are not taken again.
    sandbox_.Reset();
    // An empty array is enough for the order to be taken; what the import insists on is that the
    // key is there. After the reset the sandbox offers this order alone.
    sandbox_.SeedOrders(kStoreId, json::array({Order(62, 1, json::array())}));
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(Count("I_ORDERS where VNUM in (61, 62, 63)"), "3");
    EXPECT_EQ(Store()["new_orders"].size(), 0u);
}

TEST_F(OrderExchange, AnOrderThatFailsInTheDatabaseBlocksNothingAndComesInOnceWhenTheCauseHasPassed)
{
    sandbox_.SeedOrders(kStoreId, json::array({Order(81, 1, {Line(1, "100001", 1)}),
                                               Order(82, 1, {Line(1, "100001", 1), Line(2, "100002", 1)}),
                                               Order(83, 1, {Line(1, "100001", 1)})}));
    // Another transaction holds the stock row of the middle order's second line.
    auto other = database_.Connection();
    // The update changes no value, but it locks the row until its transaction ends. It needs a
    // connection of its own, since the import's connection must be the one that runs into the
    // lock.
    auto holder = CreateQuery(*other);
    holder->SetSQL("update GOODS set STOCK = STOCK where PART_ID = '100002'");
    holder->ExecSQL();

    ImportOrders(*connection_, log_.Proc());
    std::string task = LastTask("GETORDERS");
    // The text lists each order left out with the reason after its number. What follows "82: "
    // comes from the database and is not compared.
    EXPECT_TRUE(task.starts_with("1|-2|Orders not taken (offered again next time):\r\n82: ")) << task;
    EXPECT_EQ(Count("I_ORDERS where VNUM in (81, 83)"), "2");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 82"), "0");
    // One line for each of the two good orders.
    EXPECT_EQ(Count("ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM in (81, 83)"), "2");
    // Stops the test here if the list is empty, because the next line reads its first element.
    ASSERT_EQ(Store()["new_orders"].size(), 1u);
    EXPECT_EQ(Store()["new_orders"][0]["id"], 82);

    // The lock passes: the next run takes the middle order once, and the others are not taken again.
    holder->Transaction()->Rollback();
    ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(Count("I_ORDERS where VNUM in (81, 82, 83)"), "3");
    // The first line of order 82 had already gone in when the second met the lock. Two lines and
    // not three show that the first run's part was rolled back with its order.
    EXPECT_EQ(Count("ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM = 82"), "2");
    EXPECT_EQ(Store()["new_orders"].size(), 0u);
    EXPECT_EQ(Store()["exported_orders"].size(), 3u);
}

// The host's log callback is the one piece of the run that this test can make fail at will,
// at a chosen line and with an error of any kind.
TEST_F(OrderExchange, AnErrorThatLeavesTheRunCommitsNothingAndLeavesEveryOrderOffered)
{
    // Order 92 has no items, which makes the run write the log line that the callback below
    // refuses; order 91 is there as finished work that must not survive.
    sandbox_.SeedOrders(kStoreId, json::array({Order(91, 1, {Line(1, "100001", 1)}), Order(92, 1, nullptr),
                                               Order(93, 1, {Line(1, "100001", 1)})}));
    const std::string ordersBefore = Count("ORDERS");
    // The log fails where the run reports the order it leaves out: the error leaves the run
    // before its commit, after order 91 has gone in.
    const TLogProc failingLog = [this](const std::string& text) {
        // Other lines are kept, so the failure strikes at this one point of the run.
        if (text.starts_with(Win1251("ОШИБКА: заказ 92"))) {
            throw std::runtime_error("the log is full");
        }
        log_.Lines.push_back(text);
    };
    TTaskEnd end = ImportOrders(*connection_, failingLog);

    EXPECT_EQ(end.EndFlag, -2);
    // The end text is the bare message of the exception, without the heading that a list of orders
    // left out gets. The task row is still ended, although the work of the run was rolled back.
    EXPECT_EQ(LastTask("GETORDERS"), "1|-2|the log is full");
    EXPECT_EQ(Count("I_ORDERS where VNUM in (91, 92, 93)"), "0") << "order 91 was committed unmarked";
    EXPECT_EQ(Count("ORDERS"), ordersBefore);
    EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders/exported'"), "0");
    EXPECT_EQ(Store()["new_orders"].size(), 3u);
}

// The counterpart of the test above: here the log fails while an order is being worked on, so the
// error is charged to that order and the run goes on to the next.
TEST_F(OrderExchange, AnErrorOfUnknownTypeInOneOrderLeavesItOutAloneAndTheOthersAreTakenOnce)
{
    sandbox_.SeedOrders(kStoreId, json::array({Order(94, 1, {Line(1, "100001", 1)}),
                                               Order(95, 1, {Line(1, "100001", 1)})}));
    const TLogProc failingLog = [this](const std::string& text) {
        if (text == Win1251("id=94 from Иванов Иван")) {
            // An int is not derived from std::exception and has no message, so a handler for
            // std::exception does not catch it. The report therefore falls back on a fixed text.
            throw 94;
        }
        log_.Lines.push_back(text);
    };
    TTaskEnd end = ImportOrders(*connection_, failingLog);

    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_EQ(LastTask("GETORDERS"), "1|-2|Orders not taken (offered again next time):\r\n94: an error of unknown type");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 94"), "0");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 95"), "1");
    ASSERT_EQ(Store()["new_orders"].size(), 1u);
    EXPECT_EQ(Store()["new_orders"][0]["id"], 94);
}

TEST_F(OrderExchange, AMarkNotTakenNowIsSentAgainAndTheOrdersAreMarkedOnce)
{
    // Order 72 has no items either, but it is cancelled, and a cancelled order's lines are
    // skipped; so it is taken where an order of status 1 would be left out.
    sandbox_.SeedOrders(kStoreId, json::array({Order(71, 1, {Line(1, "100001", 1)}), Order(72, 3, nullptr)}));
    // The fault hits one request only, so the retry within the same run finds the marketplace
    // working and the task ends without a warning.
    sandbox_.InjectFault({{"path", "/exch/v4/orders/exported"}, {"status", 503}, {"body", "later"}});
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());

    EXPECT_EQ(LastTask("GETORDERS"), "1|1|");
    EXPECT_EQ(end.EndFlag, 1);
    EXPECT_TRUE(log_.Lines.back().starts_with("--mark exported--\r\n{") &&
                log_.Lines.back().find("\"count\":2") != std::string::npos)
        << log_.Lines.back();
    // Each attempt has a protocol row of its own. The inner query puts the rows in the order of
    // their IDs before list joins them, giving the refusal first and then the success.
    EXPECT_EQ(database_.Scalar("select list(ENDFLAG, ',') from (select ENDFLAG from KV$PROT where CMD = "
                               "'/exch/v4/orders/exported' order by ID)"),
              "-1,1");
    EXPECT_EQ(Store()["new_orders"].size(), 0u);
    EXPECT_EQ(Store()["exported_orders"].size(), 2u);
    EXPECT_EQ(Count("I_ORDERS where VNUM in (71, 72)"), "2");
}

// Only the marketplace's refusal of the mark fails the import; a mark that did not get through
// leaves the orders offered, and a later run marks them. Either way they come in once.
TEST_F(OrderExchange, AMarkRefusedFailsTheImportAndOneNotTakenWarnsAndTheOrdersComeInOnce)
{
    // EndFlag separates the outcomes: -2 when the marketplace itself refused the mark, 1 when it
    // did not get through. A 407 comes from a proxy, so it says nothing of the marketplace's
    // decision and only warns, but like the 409 it is not retried; the 503 is tried six times.
    // Attempts is text because Count returns text.
    const struct {
        const char* Name;
        json Fault;
        std::int32_t EndFlag;
        std::string EndText;
        const char* LogLine;
        const char* Attempts;
    } cases[] = {
        {"refused", {{"status", 409}, {"body", "no"}}, -2,
         "Orders taken into the database but not marked exported (offered again by the marketplace): 71,72; the "
         "mark request: ResultCode=409 (Conflict)",
         "ОШИБКА: GETORDERS (", "1"},
        {"not taken now, after its retries", {{"status", 503}, {"body", "later"}}, 1,
         "Orders taken into the database but not yet marked exported: 71,72; the mark request did not get through "
         "(ResultCode=503 (Service Unavailable) after 6 attempts): the marketplace offers them again, and a later "
         "run marks them",
         "ПРЕДУПРЕЖДЕНИЕ: GETORDERS (", "6"},
        {"a proxy that wants to be logged in to", {{"status", 407}, {"reason", "Proxy Authentication Required"}}, 1,
         "Orders taken into the database but not yet marked exported: 71,72; the mark request did not get through "
         "(ResultCode=407 (Proxy Authentication Required)): the marketplace offers them again, and a later run "
         "marks them",
         "ПРЕДУПРЕЖДЕНИЕ: GETORDERS (", "1"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        sandbox_.Reset();
        // Leaves only this case's mark requests to be counted. The orders stay in the database
        // from one case to the next, so the later cases also take orders that are already there.
        database_.Execute("delete from KV$PROT");
        sandbox_.SeedOrders(kStoreId, json::array({Order(71, 1, {Line(1, "100001", 1)}), Order(72, 3, nullptr)}));
        json fault = testCase.Fault;
        // Merges the path into the case's fault and makes it repeat, so that the retries of the
        // 503 fail too.
        fault.update({{"path", "/exch/v4/orders/exported"}, {"once", false}});
        sandbox_.InjectFault(fault);
        TTaskEnd end = ImportOrders(*connection_, log_.Proc());

        EXPECT_EQ(end.EndFlag, testCase.EndFlag);
        EXPECT_EQ(end.EndText, testCase.EndText);
        EXPECT_EQ(LastTask("GETORDERS"), "1|" + std::to_string(testCase.EndFlag) + "|" + testCase.EndText);
        EXPECT_EQ(log_.Lines.back(), Win1251(testCase.LogLine) + std::to_string(end.TaskId) + "): " + end.EndText);
        EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders/exported'"), testCase.Attempts);
        EXPECT_EQ(Store()["new_orders"].size(), 2u);
        EXPECT_EQ(Count("I_ORDERS where VNUM in (71, 72)"), "2") << "the orders stay committed";

        // Offered again, the orders go through the procedures again and stay one each.
        sandbox_.ClearFaults();
        end = ImportOrders(*connection_, log_.Proc());
        EXPECT_EQ(end.EndFlag, 1) << end.EndText;
        EXPECT_EQ(end.EndText, "");
        EXPECT_EQ(Store()["new_orders"].size(), 0u);
        EXPECT_EQ(Count("I_ORDERS where VNUM = 71"), "1");
        EXPECT_EQ(Count("ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM = 71"), "1");
    }
}

TEST_F(OrderExchange, AnOrderIssuedBeforeItsMarkWentThroughIsTakenAsDoneWhenOfferedAgain)
{
    // Two pieces and one piece at 125.25 make 375.75, the SUMMA expected below. The order's
    // total_amount says 250.5, so the sum stored is the one of the lines.
    sandbox_.SeedOrders(kStoreId, json::array({Order(74, 1, {Line(1, "100001", 2), Line(2, "100002", 1)})}));
    sandbox_.InjectFault({{"path", "/exch/v4/orders/exported"}, {"status", 503}, {"once", false}});
    EXPECT_TRUE(ImportOrders(*connection_, log_.Proc()).EndText.starts_with("Orders taken into the database but not "
                                                                             "yet marked exported: 74;"));
    // The rest of the test assumes that the order was taken without a refusal before the mark
    // failed.
    ASSERT_EQ(OrderRow(74, "STATUS"), "1");

    // Meanwhile the pharmacy issues the order to the customer: its goods leave the shelf.
    database_.Execute("update ORDERS set STATUS = 2 where ORDER_ID = (select ORDER_ID from I_ORDERS where VNUM = 74)");
    // UPDATEDT is part of the text so that a rewrite with unchanged values would show as well.
    const std::string order = "select o.STATUS || '|' || o.SUMMA || '|' || o.UPDATEDT from ORDERS o "
                              "join I_ORDERS i on i.ORDER_ID = o.ORDER_ID where i.VNUM = 74";
    // Covers both the stock and the reserved quantity of the two goods, sorted so that the two
    // readings can be compared as text.
    const std::string goods = "select list(PART_ID || ':' || STOCK || ':' || RESERVED, ',') from (select * from GOODS "
                              "where PART_ID in ('100001', '100002') order by PART_ID)";
    const std::string issuedOrder = database_.Scalar(order);
    const std::string issuedGoods = database_.Scalar(goods);
    ASSERT_TRUE(issuedOrder.starts_with("2|375.75|")) << issuedOrder;

    sandbox_.ClearFaults();
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1) << end.EndText;
    EXPECT_EQ(OrderRow(74, "STATUS"), "1") << OrderRow(74, "STATUS_INFO");
    // A line refused on the second pass would have left its note in front of the dashes.
    EXPECT_TRUE(OrderRow(74, "I_SOURCE").starts_with("---{")) << "no line refused: " << OrderRow(74, "I_SOURCE");
    EXPECT_EQ(database_.Scalar(order), issuedOrder) << "still issued, its sum as it was, not rewritten";
    EXPECT_EQ(database_.Scalar(goods), issuedGoods) << "no stock taken or reserved again";
    EXPECT_EQ(Count("I_ORDERS where VNUM = 74"), "1");
    // The second pass must neither add the lines again nor add to their quantities.
    EXPECT_EQ(database_.Scalar("select list(l.EXT_LINE_ID || ':' || l.PART_ID || ':' || l.QUANT, ',') from (select "
                               "l.* from ORDER_LINES l join I_ORDERS o on o.ORDER_ID = l.ORDER_ID where o.VNUM = 74 "
                               "order by l.EXT_LINE_ID) l"),
              "1:100001:2,2:100002:1");
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [74]}");
    EXPECT_EQ(Store()["new_orders"].size(), 0u);
    EXPECT_EQ(Store()["exported_orders"].size(), 1u);
}

TEST_F(OrderExchange, AnOrdersRequestNotAnsweredNowIsSentAgainAndItsOrdersTaken)
{
    sandbox_.SeedOrders(kStoreId, json::array({Order(73, 1, {Line(1, "100001", 1)})}));
    // The connection is dropped for one GET only, so the repeated request is answered. The failed
    // attempt keeps its own row with -2, which the count below looks for, while the task itself
    // ends well.
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"drop", true}});
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1) << end.EndText;
    EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders' and METHOD = 'GET' and ENDFLAG = -2"), "1");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 73"), "1");
    EXPECT_EQ(Store()["exported_orders"].size(), 1u);
}

// --- Status changes ------------------------------------------------------------------

class StatusUpload : public OrderExchange {
protected:
    // Queues a task as an unstarted row, status 0, and returns its ID, which the log lines and the
    // protocol rows carry. The insert is committed at once because the upload works in a
    // transaction of its own and would not see it otherwise.
    std::int64_t AddTask(const std::string& sendData)
    {
        auto query = CreateQuery(*connection_);
        // rdb$database has exactly one row in Firebird, so the generator advances by one and one
        // ID comes back. IDs therefore grow in the order of the calls, and the tests rely on that
        // order of sending.
        query->SetSQL("select gen_id(gen_i_order_tasks_id, 1) as id from rdb$database");
        query->Open();
        std::int64_t id = query->FieldByName("id").AsInt64();
        query->SetSQL("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values (:id, 'SET_ORDER_STATUS', "
                      ":data, 0)");
        query->ParamByName("id").SetInt64(id);
        query->ParamByName("data").SetString(sendData);
        query->ExecSQL();
        query->Transaction()->Commit();
        return id;
    }

    std::string Task(std::int64_t id)
    {
        return database_.Scalar("select STATUS || '|' || coalesce(ENDFLAG, '<null>') || '|' || coalesce(ENDTEXT, '') "
                                "from I_ORDER_TASKS where ID = " + std::to_string(id));
    }

    // The caller owns the transaction: the upload is given one and this helper commits it
    // afterwards. If the upload throws, the commit is not reached.
    void Upload()
    {
        auto cycle = CreateQuery(*connection_);
        UploadOrderStatuses(*cycle->Transaction(), log_.Proc());
        cycle->Transaction()->Commit();
    }

    json StatusChanges() { return sandbox_.State()["status_changes"]; }
};

TEST_F(StatusUpload, WithNoTaskOnlyTheTwoLinesAreLogged)
{
    // Clears whatever tasks the database holds, so that the log consists of the opening and
    // closing lines alone.
    database_.Execute("delete from I_ORDER_TASKS");
    Upload();
    EXPECT_EQ(log_.Lines, (std::vector<std::string>{Win1251("выполнение заданий..."), Win1251("выполнение заданий - ОК")}));
}

TEST_F(StatusUpload, ATaskBecomesOneExactMessageAndEndsWithTheAnswer)
{
    database_.Execute("delete from I_ORDER_TASKS");
    // Names match in any case and the first line of a name wins, so the id is 42 and not 7. The
    // value is read as a number, which drops the leading zeros.
    std::int64_t task = AddTask("ID=0042\r\nStatus_Id=2\r\nid=7");
    Upload();
    // Fields that the task lacks are still sent, as an empty reason and a date of 0, but "items"
    // is left out. The external id repeats the id as text.
    EXPECT_EQ(sandbox_.LastRequest()["body"],
              "{\"list\": [{\"id\": 42,\"external_id\": \"42\",\"status_id\": 2,\"cancel_reason\": \"\","
              "\"reservation_end_date\": 0}]}");
    std::string row = Task(task);
    EXPECT_TRUE(row.starts_with("1|1|{")) << row;
    std::string id = std::to_string(task);
    EXPECT_EQ(log_.Lines, (std::vector<std::string>{Win1251("выполнение заданий..."), "  " + id + "...",
                                                     "  " + id + " - OK", Win1251("выполнение заданий - ОК")}));
}

TEST_F(StatusUpload, ReservationsItemsAndReasonsAreWrittenAsTheMarketplaceReadsThem)
{
    TimeZone moscow("MSK-3");
    database_.Execute("delete from I_ORDER_TASKS");
    // 45356.5 is noon of 2024-03-05, local time three hours east: 09:00 UTC.
    std::int64_t withPoint = AddTask("id=1\nstatus_id=2\nreservation_end_date=45356.5\nitems=100001=1\t100002=2");
    // The same moment as above, with a decimal comma, bare carriage returns as line ends, a quoted
    // entry and two blanks between the entries: each must be read like its plain form.
    std::int64_t withComma = AddTask("id=2\rstatus_id=2\rreservation_end_date=45356,5\ritems=\"100003=3\"  100004=4.5");
    // The reason has blanks at both ends, quotes and a backslash. The blanks are trimmed, and the
    // rest must come through the JSON escaping unchanged.
    std::int64_t withoutDate = AddTask("id=3\r\nstatus_id=3\r\ncancel_reason= He said \"no\"\\ \r\nitems=");
    Upload();
    json changes = StatusChanges();
    ASSERT_EQ(changes.size(), 3u);
    // Day numbers count the Unix epoch as 25569, so 45356.5 is 19787.5 days after it, or
    // 1709640000 seconds; taking off the three hours of the zone, 10800 seconds, gives 1709629200.
    EXPECT_EQ(changes[0]["reservation_end_date"], 1709629200);
    EXPECT_EQ(changes[1]["reservation_end_date"], 1709629200);
    EXPECT_EQ(changes[2]["reservation_end_date"], 0);
    EXPECT_EQ(changes[0]["items"], json::parse("[{\"id\":100001,\"quantity\":1},{\"id\":100002,\"quantity\":2}]"));
    EXPECT_EQ(changes[1]["items"], json::parse("[{\"id\":100003,\"quantity\":3},{\"id\":100004,\"quantity\":4.5}]"));
    // An "items=" line with nothing after it counts as no items, so the key is not sent at all.
    EXPECT_FALSE(changes[2].contains("items"));
    EXPECT_EQ(changes[2]["cancel_reason"], "He said \"no\"\\");
    for (std::int64_t task : {withPoint, withComma, withoutDate}) {
        EXPECT_TRUE(Task(task).starts_with("1|1|")) << Task(task);
    }
}

TEST_F(StatusUpload, ABadTaskFailsAloneAndTheNextIsStillSent)
{
    database_.Execute("delete from I_ORDER_TASKS");
    // These tasks fail before anything is sent: STATUS stays 0 and ENDFLAG becomes -2, where a
    // refusal by the marketplace gives 1 and -2. "id = 5" fails because the name on the line is
    // then "id" with a blank after it. The long id does not fit into 64 bits, and 2147483648 is
    // one more than a 32-bit status can hold. "1=1}]}" has a quantity that is no number and is
    // refused instead of being copied into the message.
    const struct {
        const char* SendData;
        const char* Outcome;
    } rejected[] = {
        {"status_id=2", "0|-2|order_id is incorrect"},
        {"id = 5\r\nstatus_id=2", "0|-2|order_id is incorrect"},
        {"id=99999999999999999999\r\nstatus_id=2", "0|-2|order_id is incorrect"},
        {"id=5\r\nstatus_id=two", "0|-2|status_id is incorrect"},
        {"id=5\r\nstatus_id=2147483648", "0|-2|status_id is incorrect"},
        {"id=5\r\nstatus_id=2\r\nitems=1=1}]}", "0|-2|items entry '1=1}]}' is incorrect: expected goods id=quantity, both numbers"},
        {"id=5\r\nstatus_id=2\r\nitems=100001", "0|-2|items entry '100001' is incorrect: expected goods id=quantity, both numbers"},
    };
    std::vector<std::int64_t> tasks;
    for (const auto& testCase : rejected) {
        tasks.push_back(AddTask(testCase.SendData));
    }
    // Queued last, so it is sent only if none of the tasks before it stops the run.
    std::int64_t good = AddTask("id=6\r\nstatus_id=2");
    Upload();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(Task(tasks[i]), rejected[i].Outcome) << rejected[i].SendData;
    }
    EXPECT_TRUE(Task(good).starts_with("1|1|"));
    EXPECT_EQ(StatusChanges().size(), 1u);

    // Ended tasks are never taken again.
    log_.Lines.clear();
    Upload();
    // Only the opening and closing lines appear, although the rejected tasks still have status 0:
    // a filled ENDFLAG is what keeps them from being taken again.
    EXPECT_EQ(log_.Lines.size(), 2u);
}

TEST_F(StatusUpload, ARefusedPostEndsTheTaskWithTheAnswer)
{
    database_.Execute("delete from I_ORDER_TASKS");
    std::int64_t task = AddTask("id=8\r\nstatus_id=2");
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "POST"}, {"status", 409}, {"body", "closed"}});
    Upload();
    // The answer to a refusal already begins with its status line, so the task shows the prefix,
    // the status and the body.
    EXPECT_EQ(Task(task), "1|-2|POST ERROR: ResultCode=409 (Conflict)\r\nclosed");
    EXPECT_EQ(Count("KV$PROT where TASK_ID = " + std::to_string(task)), "1") << "a refusal is not sent again";
}

TEST_F(StatusUpload, AChangeNotTakenNowIsSentAgainAndEndsAsAnyOther)
{
    database_.Execute("delete from I_ORDER_TASKS");
    std::int64_t first = AddTask("id=8\r\nstatus_id=2");
    std::int64_t second = AddTask("id=9\r\nstatus_id=3");
    // Each fault serves one request, so two of them meet the first task's first two attempts and
    // the third gets through. That makes the three protocol rows counted below, and the second
    // task is not touched.
    for (int time = 0; time < 2; ++time) {
        sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "POST"}, {"status", 502}});
    }
    Upload();
    EXPECT_TRUE(Task(first).starts_with("1|1|{")) << Task(first);
    EXPECT_TRUE(Task(second).starts_with("1|1|{")) << Task(second);
    EXPECT_EQ(Count("KV$PROT where TASK_ID = " + std::to_string(first)), "3");
    json changes = StatusChanges();
    ASSERT_EQ(changes.size(), 2u) << "each change taken once";
    EXPECT_EQ(changes[0]["id"], 8);
    EXPECT_EQ(changes[1]["id"], 9);
}

TEST_F(StatusUpload, AChangeNotTakenAfterItsRetriesWaitsForALaterRunAndGoesInItsOrdersOrder)
{
    database_.Execute("delete from I_ORDER_TASKS");
    // Two changes of order 8 and one of order 9: the second change must not overtake the first, or
    // the order could end with the older status, while order 9 has nothing to wait for.
    const std::int64_t ready = AddTask("id=8\r\nstatus_id=2");
    const std::int64_t issued = AddTask("id=8\r\nstatus_id=5");
    const std::int64_t other = AddTask("id=9\r\nstatus_id=2");
    // Every attempt of the first change finds no answer; the marketplace is back after them.
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "POST"}, {"drop", true}, {"count", 6}});
    Upload();

    const std::string waiting = "The marketplace did not take it now; waiting to be sent again (attempts so far: 6; "
                                "the last: no answer (Empty reply from server) after 6 attempts)";
    // Status 0 with a NULL ENDFLAG leaves the task open for the next run; ENDTEXT holds only a
    // progress note meanwhile. The six drops are used up by this one task.
    EXPECT_EQ(Task(ready), "0|<null>|" + waiting);
    EXPECT_EQ(Task(issued), "0|<null>|") << "the order's later change waits behind it, untouched";
    EXPECT_TRUE(Task(other).starts_with("1|1|{")) << "another order's change is not held up";
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(),
                        Win1251("ПРЕДУПРЕЖДЕНИЕ: SET_ORDER_STATUS (") + std::to_string(ready) + "): " + waiting),
              log_.Lines.end());
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(),
                        "  " + std::to_string(issued) +
                            Win1251(" - ждёт: более раннее изменение заказа 8 ещё не отправлено")),
              log_.Lines.end());
    // Kept to compare with after the second run, which takes the task again and must not start its
    // waiting time afresh.
    const std::string firstTaken = database_.Scalar("select STARTDT from I_ORDER_TASKS where ID = " +
                                                    std::to_string(ready));

    Upload();
    EXPECT_TRUE(Task(ready).starts_with("1|1|{")) << Task(ready);
    EXPECT_TRUE(Task(issued).starts_with("1|1|{")) << Task(issued);
    EXPECT_EQ(database_.Scalar("select STARTDT from I_ORDER_TASKS where ID = " + std::to_string(ready)), firstTaken)
        << "its wait counts from when it was first taken";
    json changes = StatusChanges();
    ASSERT_EQ(changes.size(), 3u) << "each change taken once";
    // Order 9 was delivered in the first run, the two changes of order 8 in the second, in the
    // order in which they were queued.
    EXPECT_EQ(changes[0]["id"], 9);
    EXPECT_EQ(changes[1]["status_id"], 2) << "order 8 ready, then issued";
    EXPECT_EQ(changes[2]["status_id"], 5);
}

TEST_F(StatusUpload, AChangeFailsOnlyOnceItHasWaitedLongerThanItsBound)
{
    database_.Execute("delete from I_ORDER_TASKS");
    const std::int64_t task = AddTask("id=8\r\nstatus_id=2");
    // Answers 503 without end, so each run spends its six attempts and the change can leave the
    // queue only through its time limit.
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "POST"}, {"status", 503}, {"once", false}});
    Upload();
    EXPECT_TRUE(Task(task).starts_with("0|<null>|The marketplace did not take it now")) << Task(task);

    // Taken first four days ago, by the server's clock: past the default bound of three.
    database_.Execute("update I_ORDER_TASKS set STARTDT = STARTDT - 4 where ID = " + std::to_string(task));
    Upload();
    // The count of attempts runs on across the runs, six and six, while "after 6 attempts" tells
    // of the last run alone.
    EXPECT_EQ(Task(task), "1|-2|POST ERROR: not delivered within 3 days (KV_STATUS_RETRY_DAYS), attempts: 12; the "
                          "last: ResultCode=503 (Service Unavailable) after 6 attempts");

    // A bound of 0 days waits for no later run; a bound that is no number stops the step.
    database_.SetParam("KV_STATUS_RETRY_DAYS", "0");
    const std::int64_t now = AddTask("id=9\r\nstatus_id=2");
    Upload();
    // Even with a bound of 0 the change gets the attempts of its first run; it just does not wait
    // for another one.
    EXPECT_TRUE(Task(now).starts_with("1|-2|POST ERROR: not delivered within 0 days")) << Task(now);
    database_.SetParam("KV_STATUS_RETRY_DAYS", "three");
    const std::int64_t held = AddTask("id=10\r\nstatus_id=2");
    // Written as try and catch because the message itself is compared. ADD_FAILURE records the
    // failure without throwing, so the handler does not swallow it.
    try {
        Upload();
        ADD_FAILURE() << "a bound that is no number is no setting to go on with";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "KV_STATUS_RETRY_DAYS 'three' is not a whole number of days (0 or more)");
    }
    // The parameter is checked before a task is taken, so the bad setting costs no change its
    // place in the queue.
    EXPECT_EQ(Task(held), "0|<null>|") << "nothing was sent";
}

// --- What did not reach the marketplace ------------------------------------------------

// A marketplace over HTTPS behind a certificate that the client trusts, and one behind a
// certificate of an authority it does not know (as when a self-signed or lapsed certificate
// stands in front of the marketplace).
class NotDelivered : public StatusUpload {
protected:
    // Certificates and sandbox processes are made once for the whole suite, as the tests only need
    // them reset. This function hides the one of the base class, and GoogleTest calls just this
    // one, so the base's has to be called by hand.
    static void SetUpTestSuite()
    {
        StatusUpload::SetUpTestSuite();
        folder_ = testing::MakeTemporaryFolder("korvantis-not-delivered");
        const testing::TestCertificates trusted = testing::MakeTestCertificates(folder_ / "trusted");
        const testing::TestCertificates unknown = testing::MakeTestCertificates(folder_ / "unknown");
        // Only this authority is handed to the client later; the other one is dropped here, which
        // is what makes its sandbox untrusted.
        trustedCa_ = trusted.CaFile;
        trusted_ = std::make_unique<SandboxProcess>(testing::SecureSandboxSettings(trusted));
        untrusted_ = std::make_unique<SandboxProcess>(testing::SecureSandboxSettings(unknown));
    }
    // Undoes the setup in reverse: the sandboxes stop before the folder with their certificates is
    // removed, and the base class comes last.
    static void TearDownTestSuite()
    {
        trusted_.reset();
        untrusted_.reset();
        std::filesystem::remove_all(folder_);
        StatusUpload::TearDownTestSuite();
    }

    // Runs after the base constructors, so its address replaces the one they set. The sandboxes
    // are shared by the suite and have to be reset for each test, and both tables are emptied so
    // that the tests can compare complete lists of outcomes.
    NotDelivered()
    {
        trusted_->Reset();
        untrusted_->Reset();
        MarketplaceTransport.CaFile = trustedCa_.string();
        PointAt(*trusted_);
        database_.Execute("delete from I_ORDER_TASKS");
        database_.Execute("delete from KV$PROT");
    }

    // Changes the address alone and keeps the other settings, so a test can switch between the two
    // sandboxes in the middle of a run.
    static void PointAt(const SandboxProcess& sandbox) { ExchangeSettings.BaseUrl = sandbox.BaseUrl(); }

    // The line logged, if any, that begins with this text.
    std::optional<std::string> LoggedLine(const std::string& start) const
    {
        const auto found = std::find_if(log_.Lines.begin(), log_.Lines.end(),
                                        [&](const std::string& line) { return line.starts_with(start); });
        // Returns a copy, so the line stays valid when the log is cleared or grows.
        return found == log_.Lines.end() ? std::nullopt : std::optional(*found);
    }

    // Gives the flags of a path oldest first, such as "-2,1" for a failure and then a success. The
    // method is not looked at, so GET and POST on the same path appear in one list.
    std::string Outcomes(const std::string& command)
    {
        return database_.Scalar("select list(ENDFLAG, ',') from (select ENDFLAG from KV$PROT where CMD = '" + command +
                                "' order by ID)");
    }

    // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
    // static.
    static inline std::filesystem::path folder_;
    static inline std::filesystem::path trustedCa_;
    static inline std::unique_ptr<SandboxProcess> trusted_;
    static inline std::unique_ptr<SandboxProcess> untrusted_;
};

TEST_F(NotDelivered, AStatusChangeMeetingACertificateFailureWaitsAndIsDeliveredOnceTheCertificateIsGood)
{
    const std::int64_t task = AddTask("id=8\r\nstatus_id=2");
    const std::int64_t later = AddTask("id=8\r\nstatus_id=5");
    PointAt(*untrusted_);
    Upload();

    const std::string row = Task(task);
    const std::string waiting = "0|<null>|It did not reach the marketplace, which has not refused it; waiting to be "
                                "sent again (attempts so far: 1; the last: no answer (SSL certificate problem: ";
    EXPECT_TRUE(row.starts_with(waiting)) << row;
    EXPECT_EQ(Task(later), "0|<null>|") << "the order's later change waits behind it";
    // One row means one attempt. A dropped connection or a 503 is tried again within the run, but
    // a certificate does not mend itself in that time.
    EXPECT_EQ(Outcomes("/exch/v4/orders"), "-2") << "a certificate that fails is not tried again within the run";
    // The warning in the log repeats the note of the task. "0|<null>|" is nine characters long, so
    // substr(9) leaves the note alone.
    EXPECT_EQ(LoggedLine(Win1251("ПРЕДУПРЕЖДЕНИЕ: SET_ORDER_STATUS (") + std::to_string(task) + "): "),
              Win1251("ПРЕДУПРЕЖДЕНИЕ: SET_ORDER_STATUS (") + std::to_string(task) + "): " + row.substr(9));
    EXPECT_EQ(log_.Lines.back(), Win1251("выполнение заданий - ОК")) << "nothing failed";
    // The handshake fails before the request is sent, so the sandbox has nothing to count.
    EXPECT_EQ(untrusted_->State()["request_count"], 0) << "nothing reached it";

    // The certificate is mended: the next run delivers both, in their order.
    PointAt(*trusted_);
    Upload();
    EXPECT_TRUE(Task(task).starts_with("1|1|{")) << Task(task);
    EXPECT_TRUE(Task(later).starts_with("1|1|{")) << Task(later);
    // Read from the trusted sandbox directly, because StatusChanges asks the fixture's own plain
    // one, which takes no part here.
    const json changes = trusted_->State()["status_changes"];
    ASSERT_EQ(changes.size(), 2u) << changes.dump();
    EXPECT_EQ(changes[0]["status_id"], 2);
    EXPECT_EQ(changes[1]["status_id"], 5);
}

TEST_F(NotDelivered, AMarkMeetingACertificateFailureWaitsAndTheOrdersAreMarkedOnceTheCertificateIsGood)
{
    trusted_->SeedOrders(kStoreId, json::array({Order(81, 1, {Line(1, "100001", 1)})}));
    // The certificate in front of the marketplace fails between the orders request and the mark.
    const TLogProc log = [this](const std::string& line) {
        log_.Lines.push_back(line);
        // The line that starts so is the logged answer with the orders, which comes after the
        // orders request and before the mark. "--mark exported--" has no line break after its
        // dashes and does not match, so the switch happens once, at this point.
        if (line.starts_with("--\r\n")) {
            PointAt(*untrusted_);
        }
    };
    TTaskEnd end = ImportOrders(*connection_, log);

    EXPECT_EQ(end.EndFlag, 1);
    EXPECT_TRUE(end.EndText.starts_with("Orders taken into the database but not yet marked exported: 81; the mark "
                                        "request did not get through (no answer (SSL certificate problem: "))
        << end.EndText;
    EXPECT_EQ(log_.Lines.back(), Win1251("ПРЕДУПРЕЖДЕНИЕ: GETORDERS (") + std::to_string(end.TaskId) + "): " +
                                     end.EndText);
    EXPECT_EQ(Count("I_ORDERS where VNUM = 81"), "1");
    EXPECT_EQ(trusted_->State()["stores"][kStoreId]["new_orders"].size(), 1u) << "still offered";

    PointAt(*trusted_);
    // Uses the ordinary log callback, which does not change the address, so the mark reaches the
    // trusted sandbox this time.
    end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1);
    EXPECT_EQ(end.EndText, "");
    EXPECT_EQ(trusted_->State()["stores"][kStoreId]["exported_orders"].size(), 1u);
    EXPECT_EQ(Count("I_ORDERS where VNUM = 81"), "1");
    // One failure in the first run and one success in the second; the certificate failure was not
    // retried within its run.
    EXPECT_EQ(Outcomes("/exch/v4/orders/exported"), "-2,1");
}

// The marketplace has taken what was sent: the journal says so whatever became of the copy of
// its answer, and the log names what could not be written.
TEST_F(NotDelivered, RequestsWhoseAnswerFileCannotBeWrittenAreJournalledByTheirAnswer)
{
    const std::filesystem::path answerFile = WorkFilePath("_answer");
    // Two ways to make the answer file impossible to create. The link points to a name that does
    // not exist in the suite's folder, so a request that followed it would leave a file there,
    // which is checked below.
    const struct {
        const char* Name;
        std::function<void()> Block;
    } cases[] = {
        {"a folder in its place", [&] { std::filesystem::create_directory(answerFile); }},
        {"a symbolic link in its place", [&] { std::filesystem::create_symlink(folder_ / "elsewhere", answerFile); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        log_.Lines.clear();
        trusted_->Reset();
        database_.Execute("delete from KV$PROT");
        // Removes a folder as well as a file, and of a symbolic link the link itself, not what it
        // points to.
        std::filesystem::remove_all(answerFile);
        testCase.Block();
        trusted_->SeedOrders(kStoreId, json::array({Order(91, 1, {Line(1, "100001", 1)})}));
        const std::int64_t task = AddTask("id=91\r\nstatus_id=2");

        const TTaskEnd end = ImportOrders(*connection_, log_.Proc());
        Upload();
        // Done before the checks, so that the path is free again for later tests whatever they
        // find.
        std::filesystem::remove_all(answerFile);

        EXPECT_EQ(end.EndFlag, 1) << end.EndText;
        EXPECT_EQ(end.EndText, "");
        EXPECT_TRUE(Task(task).starts_with("1|1|{")) << Task(task);
        // Both requests use this path, and the flags say 1 because the answers came; a copy that
        // could not be kept does not count against the request.
        EXPECT_EQ(Outcomes("/exch/v4/orders"), "1,1") << "the orders request, then the status change";
        EXPECT_EQ(Outcomes("/exch/v4/orders/exported"), "1");
        EXPECT_EQ(trusted_->State()["stores"][kStoreId]["exported_orders"].size(), 1u);
        EXPECT_EQ(trusted_->State()["status_changes"].size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere")) << "no link is followed";
        // These are the requests of the two steps, and each must log its own warning with the
        // status that came, so that a reader can see the request itself stood.
        for (const char* request : {"GET /exch/v4/orders", "POST /exch/v4/orders/exported", "POST /exch/v4/orders"}) {
            const std::string warning = Win1251("ПРЕДУПРЕЖДЕНИЕ: ") + request +
                                        ": the answer came (ResultCode=200 (OK)) and stands, but it could not be kept "
                                        "in the answer file: Cannot create file \"" + answerFile.string() + "\".";
            EXPECT_TRUE(LoggedLine(warning)) << request;
        }
    }
}

TEST(SendData, NamesAreFoundInAnyCaseAndTheFirstLineWins)
{
    // Mixes the three kinds of line ends. The name has to stand directly before the "=", so
    // "status_id = 3" is not found, and neither is a line without "=". The split is at the first
    // "=", so " a=b " keeps its second one and its outer blanks; trimming is left to the caller.
    std::vector<std::string> lines = SplitLines("Id=1\r\nid=2\nstatus_id = 3\rempty=\nnoequals\ncancel_reason= a=b ");
    EXPECT_EQ(SendDataValue(lines, "ID"), "1");
    EXPECT_EQ(SendDataValue(lines, "status_id"), std::nullopt);
    // A name with nothing after the "=" gives an empty string, which a caller can tell from a name
    // that is missing.
    EXPECT_EQ(SendDataValue(lines, "empty"), "");
    EXPECT_EQ(SendDataValue(lines, "noequals"), std::nullopt);
    EXPECT_EQ(SendDataValue(lines, "cancel_reason"), " a=b ");
}

TEST(SendData, ItemEntriesSplitAtBlanksAndControlCharactersWithQuotedEntries)
{
    // Runs of separators, also at either end, produce no empty entries. Quotes keep the blanks of
    // an entry together and are themselves removed, and a doubled quote inside them stands for
    // one: "a""b=1" becomes a"b=1.
    const struct {
        const char* Items;
        std::vector<std::string> Entries;
    } cases[] = {
        {"1=2\t3=4", {"1=2", "3=4"}},
        {"\t\t1=2  \r\n 3=4\t", {"1=2", "3=4"}},
        {"\"1=2 3\" 4=5", {"1=2 3", "4=5"}},
        {"\"a\"\"b=1\"", {"a\"b=1"}},
        {"", {}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(SplitItemEntries(testCase.Items), testCase.Entries) << testCase.Items;
    }
}

}  // namespace
}  // namespace korvantis
