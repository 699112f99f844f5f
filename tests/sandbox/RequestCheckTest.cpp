// What the sandbox marketplace refuses: malformed bodies (400), wrong access values (401),
// unknown requests (404, 405). A refused request changes nothing.

#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::SandboxProcess;

// The valid starting point for the item cases: ItemWith spoils one member at a time, so a refusal
// can be put down to that member alone.
const std::string GoodItem =
    R"({"id": "A","barcodes": ["4601"],"protek": [],"katren": [],"egk": [],"name": "Goods","price": 1.5,)"
    R"("available_count": 3,"series": "S","brand_name": "Maker"})";

// Puts the item under test second, after a good one, which is why the expected messages speak of
// list[1]. The item is joined in as text and not as a json value, so a case can also pass
// something that is no object, such as 7.
std::string PartWithItem(const std::string& item)
{
    return R"({"store_id": "S1","list": [)" + GoodItem + ",\r\n" + item + "]}";
}

// The good item with one member replaced (or removed when `value` is empty).
std::string ItemWith(const std::string& member, const std::string& value)
{
    // The value is JSON text, not a plain string: "7" makes the member a number, while "\"1.5\""
    // makes it a string. An empty value cannot be parsed as JSON, so it is free to mean removal.
    json item = json::parse(GoodItem);
    if (value.empty()) {
        item.erase(member);
    } else {
        item[member] = json::parse(value);
    }
    return item.dump();
}

// Builds a body with one status change, valid except for the given member; an empty value removes
// the member. The external_id has to repeat the id as text, so setting it to "16" beside id 15
// gives a well-typed change that is still refused.
std::string StatusChangeWith(const std::string& member, const std::string& value)
{
    json change = json::parse(R"({"id": 15,"external_id": "15","status_id": 2,"cancel_reason": "",)"
                              R"("reservation_end_date": 0,"items":[{"id":101,"quantity":2}]})");
    if (value.empty()) {
        change.erase(member);
    } else {
        change[member] = json::parse(value);
    }
    return json{{"list", json::array({change})}}.dump();
}

// The same scheme for a point of sale: a full valid point, one member replaced by parsed JSON or
// removed, wrapped as the only element of list. Its messages therefore begin with list[0].
std::string PointWith(const std::string& member, const std::string& value)
{
    json point = {{"id", "P1"},       {"network_id", "N1"}, {"region", "R"},   {"city", "C"},
                  {"address", "A"},   {"brand", "B"},       {"latitude", 56.85}, {"longitude", 60.6},
                  {"phone", ""},      {"email", ""},        {"schedule", ""},  {"ogrn", ""},
                  {"is_deleted", false}};
    if (value.empty()) {
        point.erase(member);
    } else {
        point[member] = json::parse(value);
    }
    return json{{"list", json::array({point})}}.dump();
}

class RequestCheckTest : public ::testing::Test {
protected:
    // One sandbox process serves the whole suite, and SetUp resets it before each test, so tests
    // share the process but not the state they leave in it.
    static void SetUpTestSuite()
    {
        testing::SandboxSettings settings;
        // The access values mix upper and lower case on purpose: the 401 test sends them in
        // capitals and expects a refusal, which would prove nothing with values that have no
        // lower-case letters.
        settings.McCode = "mc-Secret-42";
        settings.AuthToken = "token-Secret-17";
        sandbox_ = std::make_unique<SandboxProcess>(settings);
    }
    // Releases the process when the suite ends; left to the static pointer, it would live on until
    // the program's own static objects are destroyed.
    static void TearDownTestSuite() { sandbox_.reset(); }
    void SetUp() override { sandbox_->Reset(); }

    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> RequestCheckTest::sandbox_;

TEST_F(RequestCheckTest, MalformedBodyIsRefusedWithAMessageNamingWhatIsWrong)
{
    // Message is the beginning of the expected text, not the whole: "list[1].id: expected a
    // string" also accepts an answer that goes on to say what it got instead.
    struct Case {
        const char* Method;
        const char* Path;
        std::string Body;
        const char* Message;
    };
    const std::vector<Case> cases = {
        {"POST", "/exch/v4/prices", "{\"store_id\": \"S1\",\"list\": [", "body: not well-formed JSON"},
        {"POST", "/exch/v4/prices", "", "body: not well-formed JSON"},
        {"POST", "/exch/v4/prices", "[]", "body: expected an object, got an array"},
        {"POST", "/exch/v4/prices", R"({"list": []})", "store_id: missing"},
        {"POST", "/exch/v4/prices", R"({"store_id": "S1","list": {}})", "list: expected an array, got an object"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("price", "")), "list[1].price: missing"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("price", "\"1.5\"")),
         "list[1].price: expected a number, got a string"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("available_count", "null")),
         "list[1].available_count: expected a number, got null"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("id", "7")), "list[1].id: expected a string"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("barcodes", "[\"1\", 2]")),
         "list[1].barcodes[1]: expected a string"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("katren", "")), "list[1].katren: missing"},
        {"POST", "/exch/v4/prices", PartWithItem(ItemWith("brand_name", "false")),
         "list[1].brand_name: expected a string, got a boolean"},
        {"POST", "/exch/v4/prices", PartWithItem("7"), "list[1]: expected an object"},
        {"DELETE", "/exch/v1/prices", "", "body: not well-formed JSON"},
        {"DELETE", "/exch/v1/prices", R"({"store_id": 5})", "store_id: expected a string, got an integer"},
        {"DELETE", "/exch/v1/prices", R"({"store_id": ""})", "store_id: expected a store identifier"},
        {"POST", "/exch/v4/orders/exported", R"({"id": "11,12"})", "id: expected an array"},
        {"POST", "/exch/v4/orders/exported", R"({"id": [11, "12"]})", "id[1]: expected an integer, got a string"},
        {"POST", "/exch/v4/orders/exported", R"({"id": [11, 12.5]})", "id[1]: expected an integer"},
        {"POST", "/exch/v4/orders", R"({"list": []})", "list: expected at least one element"},
        {"POST", "/exch/v4/orders", StatusChangeWith("id", "\"15\""), "list[0].id: expected an integer"},
        {"POST", "/exch/v4/orders", StatusChangeWith("external_id", "15"), "list[0].external_id: expected a string"},
        {"POST", "/exch/v4/orders", StatusChangeWith("external_id", "\"16\""),
         "list[0].external_id: expected \"15\" (the id as text), got \"16\""},
        {"POST", "/exch/v4/orders", StatusChangeWith("status_id", "\"2\""),
         "list[0].status_id: expected an integer, got a string"},
        {"POST", "/exch/v4/orders", StatusChangeWith("cancel_reason", ""), "list[0].cancel_reason: missing"},
        {"POST", "/exch/v4/orders", StatusChangeWith("reservation_end_date", ""),
         "list[0].reservation_end_date: missing"},
        {"POST", "/exch/v4/orders", StatusChangeWith("items", "[{\"id\":101,\"quantity\":\"2\"}]"),
         "list[0].items[0].quantity: expected a number"},
        {"POST", "/exch/v4/orders", StatusChangeWith("items", "{}"), "list[0].items: expected an array"},
        {"POST", "/exch/v4/stores/networks", R"({"list":[{"id": "N1"}]})", "list[0].name: missing"},
        {"POST", "/exch/v4/stores/networks", R"({"list":[{"id": 1,"name": "N"}]})", "list[0].id: expected a string"},
        {"POST", "/exch/v4/stores", PointWith("is_deleted", "\"false\""),
         "list[0].is_deleted: expected true or false, got a string"},
        {"POST", "/exch/v4/stores", PointWith("latitude", "\"56,85\""), "list[0].latitude: expected a number"},
        {"POST", "/exch/v4/stores", PointWith("ogrn", ""), "list[0].ogrn: missing"},
        {"POST", "/exch/v4/stores", "{\"list\":[{\r\n\"id\":\"P1\",\r\n\"latitude\":,\r\n}]}",
         "body: not well-formed JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path + " " + c.Body);

        HttpAnswer answer = sandbox_->Send(c.Method, c.Path, c.Body);

        // An assertion and not an expectation, since without an answer there is no body to parse
        // and json::parse would throw on the empty text.
        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 400);
        EXPECT_EQ(answer.ReasonPhrase, "Bad Request");
        json body = json::parse(answer.Body);
        EXPECT_EQ(body.at("result"), "error");
        EXPECT_TRUE(body.at("message").get<std::string>().starts_with(c.Message)) << body.at("message");
    }
    // Looked at once, after the last case, because any refused request that had stored something
    // would still show here. The parts with a good item at list[0] and a bad one at list[1] matter
    // most: an empty stores object shows that such a part is refused whole and its good half is
    // not kept.
    json state = sandbox_->State();
    EXPECT_EQ(state.at("stores"), json::object());
    EXPECT_EQ(state.at("status_changes"), json::array());
    EXPECT_EQ(state.at("networks"), json::object());
    EXPECT_EQ(state.at("points"), json::object());
}

TEST_F(RequestCheckTest, PricePartOfMoreThan500ItemsIsRefused)
{
    json part = {{"store_id", "S1"}, {"list", json::array()}};
    // Makes ids "0" to "500", which is 501 items, one over the limit. The ids differ so that no
    // item repeats another and the number of items is the only thing wrong.
    for (int index = 0; index < 501; ++index) {
        json item = json::parse(GoodItem);
        item["id"] = std::to_string(index);
        part["list"].push_back(item);
    }
    HttpAnswer refused = sandbox_->Send("POST", "/exch/v4/prices", part.dump());
    // Removes the item at index 500, the last one, leaving exactly 500. Sending the same part
    // again pins the limit from both sides: 501 is refused and 500 is accepted.
    part["list"].erase(500);
    HttpAnswer accepted = sandbox_->Send("POST", "/exch/v4/prices", part.dump());

    ASSERT_TRUE(refused.Received && accepted.Received);
    EXPECT_EQ(refused.StatusCode, 400);
    EXPECT_EQ(json::parse(refused.Body).at("message"), "list: expected at most 500 items, got 501");
    EXPECT_EQ(accepted.StatusCode, 200);
}

TEST_F(RequestCheckTest, GetOfOrdersNeedsAStoreReferenceAsData)
{
    struct Case {
        std::string Query;
        const char* Message;
    };
    // The three steps of reading the reference, each failing in turn: the parameter is absent, its
    // text is not JSON, and its JSON lacks store_id. The JSON is URL-encoded because braces,
    // quotes and blanks cannot stand in a query as they are.
    const std::vector<Case> cases = {
        {"", "data: missing"},
        {"data=" + testing::UrlEncoded("{\"store_id\": "), "data: not well-formed JSON"},
        {"data=" + testing::UrlEncoded("{\"store\": \"S1\"}"), "store_id: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Query);
        HttpAnswer answer = sandbox_->Send("GET", "/exch/v4/orders", "", c.Query);

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 400);
        EXPECT_TRUE(json::parse(answer.Body).at("message").get<std::string>().starts_with(c.Message)) << answer.Body;
    }
}

TEST_F(RequestCheckTest, WrongOrMissingAccessValuesAreRefusedWith401)
{
    const std::string mc = sandbox_->Settings().McCode;
    const std::string token = sandbox_->Settings().AuthToken;
    struct Case {
        const char* Name;
        std::string Query;
        std::vector<std::pair<std::string, std::string>> Headers;
    };
    // Each case spoils one access value and keeps the other right, so neither value can make up
    // for the other. The doubled mc holds the right value first and a wrong one second, which
    // catches a check that stops at the first match.
    const std::vector<Case> cases = {
        {"no mc", "", {{"auth_token", token}}},
        {"wrong mc", "?mc=other", {{"auth_token", token}}},
        {"mc in another case", "?mc=MC-SECRET-42", {{"auth_token", token}}},
        {"mc twice, once wrong", "?mc=" + mc + "&mc=other", {{"auth_token", token}}},
        {"no token", "?mc=" + mc, {}},
        {"wrong token", "?mc=" + mc, {{"auth_token", "token-other"}}},
        {"token in another case", "?mc=" + mc, {{"auth_token", "TOKEN-SECRET-17"}}},
        {"token under another header", "?mc=" + mc, {{"Authorization", token}}},
    };
    const std::vector<std::pair<const char*, const char*>> requests = {
        {"DELETE", "/exch/v1/prices"},        {"POST", "/exch/v4/prices"}, {"GET", "/exch/v4/orders"},
        {"POST", "/exch/v4/orders/exported"}, {"POST", "/exch/v4/orders"}, {"POST", "/exch/v4/stores/networks"},
        {"POST", "/exch/v4/stores"},
    };
    // One order waits in the store, so that a GET of orders or an export wrongly let through has
    // something to change. The last line of the test looks for that change.
    sandbox_->SeedOrders("S1", json::array({json{{"id", 1}}}));
    for (const Case& c : cases) {
        for (const auto& [method, path] : requests) {
            SCOPED_TRACE(std::string(c.Name) + ": " + method + " " + path);
            HttpRequest request;
            request.Method = method;
            // The request is put together here and sent with SendHttpRequest, so that its query
            // and headers hold just the access values of the case.
            request.Url = sandbox_->BaseUrl() + path + c.Query;
            request.Headers = c.Headers;
            // This body is a valid export of the seeded order 1, so only the access check stands
            // between it and the order. For the other requests with a body it lacks what they
            // need, such as store_id or list; a 401 and not a 400 shows that access is judged
            // before the body.
            request.Body = std::string(method) == "GET" ? "" : R"({"id": [1]})";

            HttpAnswer answer = SendHttpRequest(request);

            ASSERT_TRUE(answer.Received) << answer.Error;
            EXPECT_EQ(answer.StatusCode, 401);
            EXPECT_EQ(answer.ReasonPhrase, "Unauthorized");
        }
    }
    EXPECT_EQ(sandbox_->State().at("stores").at("S1").at("new_orders").size(), 1u) << "nothing was exported";
}

TEST_F(RequestCheckTest, UnknownRequestsAreRefused)
{
    struct Case {
        const char* Method;
        const char* Path;
        int Status;
    };
    // A known path with the wrong method gives 405, an unknown path 404. The sandbox's own control
    // paths under /sandbox follow the same rule as the marketplace's.
    for (const Case& c : {Case{"GET", "/exch/v4/prices", 405}, Case{"PUT", "/exch/v4/orders", 405},
                          Case{"POST", "/exch/v5/prices", 404}, Case{"GET", "/", 404},
                          Case{"POST", "/sandbox/unknown", 404}, Case{"GET", "/sandbox/reset", 405}}) {
        SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
        HttpAnswer answer = sandbox_->Send(c.Method, c.Path, "");

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, c.Status);
    }
}

TEST_F(RequestCheckTest, LogHasOneLinePerRequestWithoutTheAccessValues)
{
    // One accepted and one refused request, so the log is seen to record both. The in= values
    // below are the body sizes in bytes: {"store_id": "S1"} has 18 and "not json" has 8.
    sandbox_->Send("DELETE", "/exch/v1/prices", R"({"store_id": "S1"})");
    sandbox_->Send("POST", "/exch/v4/prices", "not json");

    const std::string log = sandbox_->LogText();

    // The leading line break ties the match to the start of a line, and the blank straight after
    // the path shows that the query, where the MC code travels, is left out.
    EXPECT_NE(log.find("\nDELETE /exch/v1/prices 200 in=18 out="), std::string::npos) << log;
    EXPECT_NE(log.find("\nPOST /exch/v4/prices 400 in=8 out="), std::string::npos) << log;
    EXPECT_EQ(log.find(sandbox_->Settings().McCode), std::string::npos) << log;
    EXPECT_EQ(log.find(sandbox_->Settings().AuthToken), std::string::npos) << log;
}

}  // namespace
}  // namespace korvantis
