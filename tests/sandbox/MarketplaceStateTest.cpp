// The state the sandbox marketplace keeps, seen through real requests over loopback.

#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::SandboxProcess;

// A price item written the way the price upload writes it.
std::string PriceItem(const std::string& id, const std::string& price)
{
    // The text is joined by hand and nothing is escaped, so the id must hold no quote or
    // backslash. The price goes in without quotes and has to be valid JSON number text:
    // PriceItem("A", "1.00") gives the barcode "460A" and the number 1.00.
    return "{\"id\": \"" + id + "\",\"barcodes\": [\"460" + id + "\"],\"protek\": [],\"katren\": [],\"egk\": []," +
           "\"name\": \"Goods " + id + "\",\"price\": " + price + ",\"available_count\": 5," +
           "\"series\": \"S-" + id + "\",\"brand_name\": \"Maker\"}";
}

std::string PricePart(const std::string& storeId, const std::vector<std::string>& items)
{
    std::string part = "{\"store_id\": \"" + storeId + "\",\"list\": [";
    for (std::size_t index = 0; index < items.size(); ++index) {
        // The separator goes in front of every item but the first, so one item gets no comma and
        // an empty vector gives "list": []. The line break inside it is plain whitespace to a JSON
        // parser.
        part += (index == 0 ? "" : ",\r\n") + items[index];
    }
    return part + "]}";
}

// One body serves two requests: a price deletion carries it as it is, and NewOrders puts it
// URL-encoded into the query.
std::string StoreReference(const std::string& storeId)
{
    return "{\"store_id\": \"" + storeId + "\"}";
}

// Whole orders are compared with what the sandbox gives back, so everything here is fixed or
// follows from the id. Order(11) has the line item 110, which keeps items of different orders
// apart, and two pieces at 10.75 make the total of 21.5.
json Order(std::int64_t id)
{
    return {{"id", id},
            {"fio", "Client " + std::to_string(id)},
            {"email", "client@example.invalid"},
            {"phone", "+70000000000"},
            {"status_id", 1},
            {"creation_date", 1700000000},
            {"total_amount", 21.5},
            {"items", json::array({json{{"id", id * 10}, {"item_id", "P-1"}, {"price", 10.75}, {"quantity", 2}}})}};
}

// Ids come back as JSON text, so a string keeps its quotes: the id A is compared as "\"A\"". An
// element without an id throws and fails the test.
std::vector<std::string> Ids(const json& list)
{
    std::vector<std::string> ids;
    for (const json& element : list) {
        ids.push_back(element.at("id").dump());
    }
    return ids;
}

// All tests of the suite share one sandbox process, and the reset before each test is what keeps
// them independent. The helpers are static because they use nothing but that shared process.
class MarketplaceStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    // Resetting before a test rather than after it means that a test which stopped halfway leaves
    // nothing behind for the next one.
    void SetUp() override { sandbox_->Reset(); }

    // Sends a marketplace request that must be answered 200; gives the answer as JSON.
    static json Accepted(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& moreQuery = "")
    {
        HttpAnswer answer = sandbox_->Send(method, path, body, moreQuery);
        // These are EXPECT checks because the ASSERT macros cannot be used in a function that
        // returns a value. An answer that was not received becomes a null JSON value, on which a
        // caller's at() throws, so the test still fails. A body that is not JSON throws in the
        // parse.
        EXPECT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 200) << answer.Body;
        return answer.Received ? json::parse(answer.Body) : json();
    }

    static json NewOrders(const std::string& storeId)
    {
        // The reference holds braces and quotes, so it must be encoded to travel in a query.
        // Returning by value matters: at() refers into a temporary answer that is gone once this
        // statement ends.
        return Accepted("GET", "/exch/v4/orders", "", "data=" + testing::UrlEncoded(StoreReference(storeId))).at("list");
    }

    // Reads the state anew on each call, so a result kept from before a request does not follow
    // later changes. A store absent from the state makes at() throw.
    static json Store(const std::string& storeId) { return sandbox_->State().at("stores").at(storeId); }

    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> MarketplaceStateTest::sandbox_;

TEST_F(MarketplaceStateTest, PriceItemsAreAddedAndReplacedByIdWithinTheirStore)
{
    // Deleting from a store that has no prices yet is still answered 200, and it is the one
    // deletion counted in price_deletions below.
    Accepted("DELETE", "/exch/v1/prices", StoreReference("S1"));
    json first = Accepted("POST", "/exch/v4/prices", PricePart("S1", {PriceItem("A", "1.00"), PriceItem("B", "2.00")}));
    json second = Accepted("POST", "/exch/v4/prices", PricePart("S1", {PriceItem("B", "2.50"), PriceItem("C", "3")}));
    Accepted("POST", "/exch/v4/prices", PricePart("S2", {PriceItem("A", "9.99")}));

    // "count" is the size of the part just sent and "total" the store's list after it: A and B
    // give 2, then B and C replace one and add one, giving 3.
    EXPECT_EQ(first, json({{"result", "ok"}, {"count", 2}, {"total", 2}}));
    EXPECT_EQ(second, json({{"result", "ok"}, {"count", 2}, {"total", 3}}));
    json s1 = Store("S1");
    // A replaced item keeps its place, so the new B is still at index 1, between A and C.
    EXPECT_EQ(Ids(s1.at("prices")), (std::vector<std::string>{"\"A\"", "\"B\"", "\"C\""}));
    EXPECT_EQ(s1.at("prices").at(1), json::parse(PriceItem("B", "2.50")));
    EXPECT_EQ(s1.at("price_parts"), 2);
    EXPECT_EQ(s1.at("price_deletions"), 1);
    json s2 = Store("S2");
    // An ASSERT, since the next line reads the first element. The price 9.99 shows that A of S2
    // and A of S1 are separate items.
    ASSERT_EQ(s2.at("prices").size(), 1u);
    EXPECT_EQ(s2.at("prices").at(0).at("price"), 9.99);
}

TEST_F(MarketplaceStateTest, DeleteEmptiesOnlyThatStoresList)
{
    Accepted("POST", "/exch/v4/prices", PricePart("S1", {PriceItem("A", "1"), PriceItem("B", "2")}));
    Accepted("POST", "/exch/v4/prices", PricePart("S2", {PriceItem("A", "1")}));

    json deleted = Accepted("DELETE", "/exch/v1/prices", StoreReference("S1"));
    // Uploading after the deletion shows that the list starts again from empty: only C is there,
    // without A or B.
    Accepted("POST", "/exch/v4/prices", PricePart("S1", {PriceItem("C", "3")}));

    EXPECT_EQ(deleted.at("count"), 2);
    EXPECT_EQ(Ids(Store("S1").at("prices")), std::vector<std::string>{"\"C\""});
    EXPECT_EQ(Ids(Store("S2").at("prices")), std::vector<std::string>{"\"A\""});
}

TEST_F(MarketplaceStateTest, OrdersAreOfferedUntilMarkedExported)
{
    const json seeded = json::array({Order(11), Order(12), Order(13)});
    sandbox_->SeedOrders("S1", seeded);
    sandbox_->SeedOrders("S2", json::array({Order(21)}));

    EXPECT_EQ(NewOrders("S1"), seeded);
    EXPECT_EQ(NewOrders("S1"), seeded) << "an order not marked exported is offered again";
    // The request names order ids only, with no store. 11 and 13 leave a gap, so the test also
    // shows that the order between them stays on offer.
    json marked = Accepted("POST", "/exch/v4/orders/exported", "{\"id\": [11,13]}");

    EXPECT_EQ(marked.at("count"), 2);
    EXPECT_EQ(NewOrders("S1"), json::array({Order(12)}));
    EXPECT_EQ(NewOrders("S2"), json::array({Order(21)}));
    // Marked orders are not dropped: they move to the store's exported_orders, whole.
    EXPECT_EQ(Store("S1").at("exported_orders"), json::array({Order(11), Order(13)}));
    // An id that no order has is no error: the answer is still 200, with a count of 0. An unknown
    // store likewise gets an empty list.
    EXPECT_EQ(Accepted("POST", "/exch/v4/orders/exported", "{\"id\": [99]}").at("count"), 0);
    EXPECT_EQ(NewOrders("unknown store"), json::array());
}

TEST_F(MarketplaceStateTest, OrderIdsAreMarkedAsTheNumbersTheyAreWithoutSignedAndUnsignedColliding)
{
    json largest = Order(1);
    // The largest unsigned 64-bit number has the same bits as -1 in a signed one. If ids were
    // matched by those bits, marking -1 would take both orders and give a count of 2 instead of 1.
    largest["id"] = 18446744073709551615ULL;
    sandbox_->SeedOrders("S1", json::array({Order(-1), largest}));
    EXPECT_EQ(Accepted("POST", "/exch/v4/orders/exported", "{\"id\": [-1]}").at("count"), 1);
    EXPECT_EQ(NewOrders("S1"), json::array({largest}));
    EXPECT_EQ(Accepted("POST", "/exch/v4/orders/exported", "{\"id\": [18446744073709551615]}").at("count"), 1);
    EXPECT_EQ(NewOrders("S1"), json::array());
}

TEST_F(MarketplaceStateTest, SeededOrdersAreOfferedExactlyAsGiven)
{
    // The order import must cope with what a marketplace really sends, odd values included.
    const json odd = json::array({json{{"id", 5}, {"status_id", "3"}}, json{{"id", 6.5}, {"fio", nullptr}}, "not an order", 7});
    // The list mixes a status given as text, a fractional id, a null name and two entries that are
    // not objects at all. Comparing the whole list shows that none is dropped, converted or
    // reordered.
    sandbox_->SeedOrders("S1", odd);

    EXPECT_EQ(NewOrders("S1"), odd);
}

TEST_F(MarketplaceStateTest, OrdersFileGivenAtStartIsOffered)
{
    const std::filesystem::path folder = testing::MakeTemporaryFolder("korvantis-orders");
    const std::filesystem::path file = folder / "orders.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the sandbox that reads it is started.
    std::ofstream(file) << json{{"S7", json::array({Order(70), Order(71)})}}.dump();
    testing::SandboxSettings settings;
    settings.OrdersFile = file;
    // The orders file is a start setting, so this test needs a process of its own beside the
    // shared one.
    SandboxProcess seeded(settings);

    HttpAnswer answer = seeded.Send("GET", "/exch/v4/orders", "", "data=" + testing::UrlEncoded(StoreReference("S7")));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(json::parse(answer.Body), (json{{"list", json::array({Order(70), Order(71)})}}));
    std::filesystem::remove_all(folder);
}

TEST_F(MarketplaceStateTest, StatusChangesAreKeptInTheOrderReceived)
{
    const std::string first =
        "{\"list\": [{\"id\": 15,\"external_id\": \"15\",\"status_id\": 2,\"cancel_reason\": \"\","
        "\"reservation_end_date\": 1700003600,\"items\":[{\"id\":101,\"quantity\":2},{\"id\":102,\"quantity\":1}]}]}";
    // The second change differs on purpose: it has no items, and its reason holds escaped quotes,
    // which must come back from the state as plain ones.
    const std::string second =
        "{\"list\": [{\"id\": 9,\"external_id\": \"9\",\"status_id\": 3,\"cancel_reason\": \"\\\"no\\\" stock\","
        "\"reservation_end_date\": 0}]}";

    EXPECT_EQ(Accepted("POST", "/exch/v4/orders", first).at("count"), 1);
    EXPECT_EQ(Accepted("POST", "/exch/v4/orders", second).at("count"), 1);

    json changes = sandbox_->State().at("status_changes");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.at(0), json::parse(first).at("list").at(0));
    EXPECT_EQ(changes.at(1).at("cancel_reason"), "\"no\" stock");
}

TEST_F(MarketplaceStateTest, NetworkAndPointRecordsAreKeptByIdTheLatestWinning)
{
    const std::string point =
        "{\"list\":[{\r\n\"id\":\"P1\",\r\n\"network_id\":\"N1\",\r\n\"region\":\"Region\",\r\n\"city\":\"City\",\r\n"
        "\"address\":\"Street 1\",\r\n\"brand\":\"Brand\",\r\n\"latitude\":56.85,\r\n\"longitude\":60.6,\r\n"
        "\"phone\":\"+7\",\r\n\"email\":\"a@b.invalid\",\r\n\"schedule\":\"9-21\",\r\n\"ogrn\":\"1\",\r\n"
        "\"is_deleted\":false\r\n}]}";

    // Three requests leave two networks, because the second N1 replaces the first. The state holds
    // networks and points as objects keyed by id, not as lists.
    Accepted("POST", "/exch/v4/stores/networks", "{\"list\":[{\"id\": \"N1\",\"name\": \"First name\"}]}");
    Accepted("POST", "/exch/v4/stores/networks", "{\"list\":[{\"id\": \"N1\",\"name\": \"Second name\"}]}");
    Accepted("POST", "/exch/v4/stores/networks", "{\"list\":[{\"id\": \"N2\",\"name\": \"Other\"}]}");
    Accepted("POST", "/exch/v4/stores", point);

    json state = sandbox_->State();
    EXPECT_EQ(state.at("networks").size(), 2u);
    EXPECT_EQ(state.at("networks").at("N1").at("name"), "Second name");
    EXPECT_EQ(state.at("points").at("P1"), json::parse(point).at("list").at(0));
}

TEST_F(MarketplaceStateTest, ResetForgetsEverything)
{
    // Prices, orders and a fault are all put in place first, so that the empty state below is the
    // work of the reset.
    sandbox_->SeedOrders("S1", json::array({Order(1)}));
    Accepted("POST", "/exch/v4/prices", PricePart("S1", {PriceItem("A", "1")}));
    sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"status", 500}});

    sandbox_->Reset();

    json state = sandbox_->State();
    EXPECT_EQ(state.at("stores"), json::object());
    EXPECT_EQ(state.at("faults"), json::array());
    // The state request that reads this number is not counted in it, nor is the reset.
    EXPECT_EQ(state.at("request_count"), 0);
    EXPECT_TRUE(state.at("last_request").is_null());
}

}  // namespace
}  // namespace korvantis
