// What the world outside may do to a run: hostile answers, waits without end, a stop request,
// order ids that do not name one order. Times here are bounds, never speed figures.

#include "engine/EngineText.h"
#include "engine/MarketplaceRequest.h"
#include "engine/OrderImport.h"
#include "engine/PriceUpload.h"
#include "platform/StopRequest.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::Win1251;

// One id serves the database parameter, the seeded orders and the sandbox state, so the assertions
// look at the same store the import runs for.
const char* kStoreId = "store-faults";

// Transport settings and the stop request are set back before and after each test, so a one-second
// limit or a pending stop from one test cannot decide the next.
class OutsideFaults : public testing::MarketplaceTest {
protected:
    OutsideFaults()
    {
        database_.SetParam("KORVANTIS_STORE_UUID", kStoreId);
        // The whole struct is replaced first; done after the line that sets Attempts, this would
        // wipe that setting out again.
        MarketplaceTransport = {};
        // One attempt: these are the bounds of one request.
        MarketplaceTransport.Attempts = 1;
        ClearStopRequest();
    }
    ~OutsideFaults() override
    {
        MarketplaceTransport = {};
        ClearStopRequest();
    }

    // The id is taken as JSON so that a test can pass a number, a text or a fraction. Null leaves
    // the key out altogether instead of writing "id": null.
    static json Order(const json& id)
    {
        json order = {{"fio", "Иванов Иван"}, {"email", "ivanov@example.com"}, {"phone", "+79990000000"},
                      {"status_id", 1},       {"creation_date", 1709629200},    {"total_amount", 10},
                      {"items", json::array({{{"id", 1}, {"item_id", "100001"}, {"quantity", 1}, {"price", 10}}})}};
        if (!id.is_null()) {
            order["id"] = id;
        }
        return order;
    }

    // Reads the newest task of the type as STATUS|ENDFLAG|ENDTEXT, for example "1|-2|stopped". The
    // coalesce calls matter because joining a null in SQL makes the whole text null.
    std::string LastTask(const std::string& type)
    {
        return database_.Scalar("select STATUS || '|' || coalesce(ENDFLAG, '<null>') || '|' || coalesce(ENDTEXT, '') "
                                "from I_ORDER_TASKS where ID = (select max(ID) from I_ORDER_TASKS where TASK_TYPE = '" +
                                type + "')");
    }

    // Takes everything that follows "from", condition included, and returns the count as text,
    // which is why callers compare with "1" and not 1.
    std::string Count(const std::string& sql) { return database_.Scalar("select count(*) from " + sql); }

    void AnswerOrdersWith(const std::string& body)
    {
        sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"status", 200}, {"body", body}});
    }
};

TEST_F(OutsideFaults, AnOrderNestedDeeperThanTheBoundIsLeftOutAloneAndTheOthersAreTakenOnce)
{
    // The brackets balance and their 160000 bytes stay below the 1048576 allowed for an order, so
    // depth is the only thing wrong with order 2.
    const std::string deep = std::string(80000, '[') + std::string(80000, ']');
    // A number of 1000 digits is beyond the range of a double, which the JSON library reports as
    // out_of_range.406.
    const std::string longId(1000, '7');
    // The import reads the injected answer, not these orders. They are seeded so that the sandbox
    // has orders 1 and 3 to move to exported_orders when they are marked.
    sandbox_.SeedOrders(kStoreId, json::array({Order(1), Order(3)}));
    json large = Order(4);
    // This one field already fills the whole allowance, so the other fields push the order over
    // it.
    large["fio"] = std::string(kLargestOrderText, 'L');
    const std::string largeText = large.dump();
    // The answer is joined as text because a JSON value could not hold the long id. Elements count
    // from 0: ids 1, 2, 3, the long one and 4 are elements 0 to 4. The long-id order is also
    // nested too deep, but its id stands first and the number overflow is the reason expected.
    AnswerOrdersWith("{\"list\":[" + Order(1).dump() + ",{\"id\":2,\"fio\":" + deep + "}," + Order(3).dump() +
                     ",{\"id\":" + longId + ",\"items\":[" + deep + "]}," + largeText + "]}");
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_EQ(LastTask("GETORDERS").substr(0, 5), "1|-2|");
    const std::string tooDeep = ": The order is not read: its values are nested more than 512 levels deep";
    EXPECT_NE(end.EndText.find("Orders not taken (offered again next time):\r\nelement 1 of the list (id 2)" + tooDeep),
              std::string::npos)
        << end.EndText;
    EXPECT_NE(end.EndText.find("\r\nelement 3 of the list (id " + longId.substr(0, 200) +
                               "...): The order is not JSON: [json.exception.out_of_range.406] number overflow"),
              std::string::npos)
        << end.EndText.substr(0, 1000);
    EXPECT_NE(end.EndText.find("\r\nelement 4 of the list (id 4): The order is " + std::to_string(largeText.size()) +
                               " bytes of JSON, more than the 1048576 an order may take"),
              std::string::npos)
        << end.EndText.substr(0, 1000);
    // One digit more than the 200 shown would make this run of 201 sevens appear.
    EXPECT_EQ(end.EndText.find(longId.substr(0, 201)), std::string::npos) << "the id is shown to 200 characters";
    EXPECT_EQ(Count("I_ORDERS where VNUM = 1"), "1");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 3"), "1");
    EXPECT_EQ(Count("I_ORDERS where VNUM in (2, 4)"), "0");
    EXPECT_EQ(Count("KV$PROT where CMD = '/exch/v4/orders/exported'"), "1") << "marked once";
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [1,3]}") << "the order left out is not marked";
    EXPECT_EQ(sandbox_.State()["stores"][kStoreId]["exported_orders"].size(), 2u);
}

TEST_F(OutsideFaults, AHugeValueIsEchoedInBoundedSizeAndTheOtherOrdersGoIn)
{
    // The letter takes two bytes in UTF-8, so the name is 600000 bytes; with the item id the order
    // is about 700000, still under the size bound, and is refused for its values instead.
    std::string name;
    for (int character = 0; character < 300000; ++character) {
        name += "Я";
    }
    json huge = Order(61);
    huge["fio"] = name;
    huge["items"][0]["item_id"] = std::string(100000, '9');
    sandbox_.SeedOrders(kStoreId, json::array({huge, Order(62)}));
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());

    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_TRUE(end.EndText.starts_with("Orders not taken (offered again next time):\r\n61: ")) << end.EndText.substr(0, 300);
    EXPECT_EQ(Count("I_ORDERS where VNUM = 62"), "1") << "the other order went in";
    std::size_t longest = 0;
    for (const std::string& line : log_.Lines) {
        longest = std::max(longest, line.size());
    }
    // The extra 200 leaves room for the words around an echoed value.
    EXPECT_LE(longest, kLongestEcho + 200) << "no log line echoes the whole answer or value";
    EXPECT_LE(end.EndText.size(), kLongestEcho + 200);
    EXPECT_LE(std::stoul(database_.Scalar("select max(char_length(ENDTEXT)) from KV$PROT")), kLongestEcho + 200);
    EXPECT_LE(std::stoul(database_.Scalar("select max(char_length(ENDTEXT)) from I_ORDER_TASKS")), kLongestEcho + 200);
    // The log is in Windows-1251, one byte a letter, so the cut falls after 200 letters and the
    // total reads 300000, not the 600000 of UTF-8.
    EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(),
                        "id=61 from " + std::string(Win1251(name).substr(0, 200)) + "... (300000 bytes in all)"),
              log_.Lines.end());
}

TEST_F(OutsideFaults, AnAnswerAboveTheSizeLimitIsRefusedWhileItComesIn)
{
    MarketplaceTransport.LargestAnswer = 4096;
    // The answer is valid JSON with an empty list, so nothing but its size can make the import
    // fail.
    AnswerOrdersWith("{\"list\":[], \"padding\": \"" + std::string(100000, 'x') + "\"}");
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_EQ(end.EndText, "The orders request got no answer: The answer is larger than the limit of 4096 bytes; it "
                           "was refused while it came in");
}

TEST_F(OutsideFaults, ARequestEndsAtItsOverallLimitWhateverTheIdleLimit)
{
    // The idle limit is far above the 8-second delay and cannot end the request; only the
    // one-second overall limit can.
    MarketplaceTransport.ReadTimeout = std::chrono::seconds(30);
    MarketplaceTransport.TotalTimeout = std::chrono::seconds(1);
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"delay_ms", 8000}, {"status", 200}, {"body", "{\"list\":[]}"}});
    const auto start = std::chrono::steady_clock::now();
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    // Six seconds is less than the delay, so passing shows that the import did not wait for the
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "bounded by the overall limit";
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_NE(end.EndText.find("the limit for the whole request is 1 seconds"), std::string::npos) << end.EndText;
}

TEST_F(OutsideFaults, AnAnswerThatDripsEndsAtTheOverallLimit)
{
    MarketplaceTransport.TotalTimeout = std::chrono::seconds(2);
    // Bytes keep arriving, so the connection is never idle for long. The trailing spaces are legal
    // JSON whitespace and serve only to stretch the answer.
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"status", 200}, {"drip_ms", 100},
                          {"body", "{\"list\": []}" + std::string(1000, ' ')}});
    const auto start = std::chrono::steady_clock::now();
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "bounded by the overall limit";
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_NE(end.EndText.find("the limit for the whole request is 2 seconds"), std::string::npos) << end.EndText;
}

TEST_F(OutsideFaults, AStopAbandonsTheRequestInFlightAndKeepsNothing)
{
    sandbox_.SeedOrders(kStoreId, json::array({Order(7)}));
    sandbox_.InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"delay_ms", 20000}});
    // ImportOrders blocks this thread, so the stop has to come from another. Half a second lets
    // the request get under way, and the 20-second delay keeps it unanswered when the stop
    // arrives.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the stop came within the bound";
    EXPECT_EQ(LastTask("GETORDERS"), "1|-2|stopped");
    EXPECT_EQ(end.EndText, "stopped");
    EXPECT_EQ(log_.Lines.back(), Win1251("ОШИБКА: GETORDERS (") + std::to_string(end.TaskId) + "): stopped");
    EXPECT_EQ(Count("I_ORDERS where VNUM = 7"), "0");

    // A price run asked to stop sends nothing and keeps its mark.
    database_.SetParam("KORVANTIS_WB_UPDATEDT", "2024-01-01 00:00:00");
    // The stop requested by the thread is still in force here, as it is cleared only further down.
    end = UploadPrices(*connection_, false, log_.Proc());
    EXPECT_EQ(end.EndText, "stopped");
    EXPECT_EQ(database_.Scalar("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_WB_UPDATEDT'"),
              "2024-01-01 00:00:00");

    // Once the stop is taken back, the order comes in once.
    ClearStopRequest();
    EXPECT_EQ(sandbox_.State()["stores"][kStoreId]["new_orders"].size(), 1u) << "nothing marked exported";
    EXPECT_EQ(sandbox_.State()["stores"][kStoreId]["prices"].size(), 0u);
    // The injected delay is removed so that it cannot hold up the second import.
    sandbox_.ClearFaults();
    end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, 1) << end.EndText;
    EXPECT_EQ(Count("I_ORDERS where VNUM = 7"), "1");
}

TEST_F(OutsideFaults, OrderIdsThatDoNotNameOneOrderAreNeverMerged)
{
    // A null Id makes Order leave the key out. 18446744073709551615 is 2^64-1: it fits an unsigned
    // 64-bit number but lies above the signed maximum, 9223372036854775807.
    const struct {
        const char* Name;
        json Id;
        const char* Reason;
    } bad[] = {
        {"a text", "abc", "The order's id 'abc': expected a whole number of the 64-bit range"},
        {"missing", nullptr, "The order's id is missing: expected a whole number of the 64-bit range"},
        {"beyond 64 bits", json(18446744073709551615ULL),
         "The order's id '18446744073709551615': expected a whole number of the 64-bit range"},
        {"a fraction", 5.5, "The order's id '5.5': expected a whole number of the 64-bit range"},
    };
    // Order 40 comes twice, and neither copy may go in: the import cannot tell which one the id
    // means.
    json orders = json::array({Order(-1), Order(40), Order(40)});
    for (const auto& testCase : bad) {
        orders.push_back(Order(testCase.Id));
    }
    sandbox_.SeedOrders(kStoreId, orders);

    TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, -2);
    EXPECT_EQ(Count("I_ORDERS where VNUM = -1"), "1") << "a negative id is an id like any other";
    // Zero is looked for as well, since an unreadable id turned into a default number would show
    // up there.
    EXPECT_EQ(Count("I_ORDERS where VNUM in (0, 40)"), "0") << "no order was merged into another";
    EXPECT_NE(end.EndText.find("40: The order's id 40 stands for more than one order of the answer"),
              std::string::npos)
        << end.EndText;
    for (const auto& testCase : bad) {
        EXPECT_NE(end.EndText.find(testCase.Reason), std::string::npos) << testCase.Name << ": " << end.EndText;
    }
    EXPECT_EQ(sandbox_.LastRequest()["body"], "{\"id\": [-1]}") << "only the order taken is marked";
}

// An id is named as the answer wrote it, not as the reader holds the number.
TEST_F(OutsideFaults, AnOrderIdThatIsNoWholeNumberIsNamedAsSent)
{
    std::string orders;
    for (const char* id : {"1e23", "5.50", "-0.0e0", "41"}) {
        std::string order = Order(nullptr).dump();
        // The id is put in as raw text just after the opening brace, because a JSON value would
        // hold 5.50 as a double and write it back as 5.5.
        order.insert(1, std::string("\"id\": ") + id + ", ");
        orders += (orders.empty() ? "" : ", ") + order;
    }
    AnswerOrdersWith("{\"list\": [" + orders + "]}");

    const TTaskEnd end = ImportOrders(*connection_, log_.Proc());
    EXPECT_EQ(end.EndFlag, -2);
    for (const char* id : {"1e23", "5.50", "-0.0e0"}) {
        const std::string reason = std::string(id) + ": The order's id '" + id +
                                   "': expected a whole number of the 64-bit range";
        EXPECT_NE(end.EndText.find(reason), std::string::npos) << end.EndText;
        // The log must hold this exact line, while the end text above is only searched for the
        // reason.
        EXPECT_NE(std::find(log_.Lines.begin(), log_.Lines.end(), Win1251("ОШИБКА: заказ ") + reason), log_.Lines.end())
            << id;
    }
    // The double nearest to 1e23 lies just below it and prints as 9.99...e+22 at full precision,
    // so this text would show that the id had gone through a double.
    EXPECT_EQ(end.EndText.find("e+22"), std::string::npos) << end.EndText;
    EXPECT_EQ(Count("I_ORDERS where VNUM = 41"), "1") << "the good order goes in";
}

}  // namespace
}  // namespace korvantis
