// Faults injected into the sandbox marketplace's answers through its admin requests.

#include "tests/sandbox/RawExchange.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::SandboxProcess;

// Drives a sandbox process over HTTP: a test registers a fault for a marketplace path, sends
// requests to that path, and checks both what the client receives and what the sandbox's state
// says was really served. The process is shared by the whole suite and reset before each test, so
// the fault list and the counters belong to one test at a time. A fault is used up by matching
// requests, which makes the order of sending requests and reading the state part of what is
// tested.
const std::string StoreReference = R"({"store_id": "S1"})";

class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    // The tests expect exact counts, such as one price deletion or an empty fault list, which hold
    // only when nothing is left over from the test before.
    void SetUp() override { sandbox_->Reset(); }

    static HttpAnswer DeletePrices() { return sandbox_->Send("DELETE", "/exch/v1/prices", StoreReference); }
    // Counts the deletions the marketplace carried out, not the requests sent, which is how a test
    // tells a faulted request from a served one. A store not yet in the state counts as 0; at()
    // would throw for it.
    static std::size_t PriceDeletions()
    {
        json stores = sandbox_->State().at("stores");
        return stores.contains("S1") ? stores.at("S1").at("price_deletions").get<std::size_t>() : 0;
    }

    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> FaultTest::sandbox_;

TEST_F(FaultTest, StatusFaultAnswersOnceInsteadOfTheRequestThenTheRequestIsServedAgain)
{
    sandbox_->InjectFault(
        {{"path", "/exch/v1/prices"}, {"status", 503}, {"reason", "Try Later"}, {"body", "{\"busy\": true}"}});

    HttpAnswer faulted = DeletePrices();
    // Read between the two requests, because after the second one a total of 1 would no longer
    // show which of them had deleted.
    const std::size_t deletionsAfterFault = PriceDeletions();
    HttpAnswer served = DeletePrices();

    ASSERT_TRUE(faulted.Received) << faulted.Error;
    EXPECT_EQ(faulted.StatusCode, 503);
    EXPECT_EQ(faulted.ReasonPhrase, "Try Later");
    EXPECT_EQ(faulted.Body, "{\"busy\": true}");
    EXPECT_EQ(deletionsAfterFault, 0u) << "the faulted request itself is not served";
    ASSERT_TRUE(served.Received) << served.Error;
    EXPECT_EQ(served.StatusCode, 200);
    EXPECT_EQ(PriceDeletions(), 1u);
}

TEST_F(FaultTest, PersistentFaultStaysUntilCleared)
{
    // With once set to false the fault has no count and is never used up, so the state shows it
    // without that member and only ClearFaults ends it.
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 500}, {"once", false}});

    HttpAnswer first = DeletePrices();
    HttpAnswer second = DeletePrices();
    const json faults = sandbox_->State().at("faults");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_FALSE(faults.at(0).contains("count")) << faults;
    sandbox_->ClearFaults();
    HttpAnswer afterClearing = DeletePrices();

    EXPECT_EQ(first.StatusCode, 500);
    EXPECT_EQ(first.ReasonPhrase, "Internal Server Error");
    EXPECT_EQ(second.StatusCode, 500);
    EXPECT_EQ(afterClearing.StatusCode, 200);
}

TEST_F(FaultTest, CountedFaultAnswersThatManyRequestsThenTheRequestIsServed)
{
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 503}, {"count", 3}});

    std::vector<int> statuses;
    std::vector<json> countsLeft;
    for (int request = 0; request < 4; ++request) {
        statuses.push_back(DeletePrices().StatusCode);
        json faults = sandbox_->State().at("faults");
        // The count left is read after each request. A fault of 3 shows 2, then 1, and is removed
        // from the list by the third request, so null here stands for no fault left, after the
        // third request as after the fourth.
        countsLeft.push_back(faults.empty() ? json(nullptr) : faults.at(0).at("count"));
    }

    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 503, 200}));
    EXPECT_EQ(countsLeft, (std::vector<json>{2, 1, nullptr, nullptr}));
    EXPECT_EQ(PriceDeletions(), 1u) << "only the request after the fault is served";
}

TEST_F(FaultTest, OnceIsACountOfOne)
{
    // Shown in the state as a count of 1. Other tests give neither member and get the same single
    // use.
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 500}, {"once", true}});

    const json shown = sandbox_->State().at("faults").at(0).at("count");
    const int faulted = DeletePrices().StatusCode;
    const int served = DeletePrices().StatusCode;

    EXPECT_EQ(shown, 1);
    EXPECT_EQ(faulted, 500);
    EXPECT_EQ(served, 200);
}

TEST_F(FaultTest, RetryAfterHeaderOfAFaultArrivesOnTheWire)
{
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 503}, {"headers", {{"Retry-After", "7"}}}});

    testing::RawAnswer answer = testing::SendRawRequest(*sandbox_, "DELETE", "/exch/v1/prices", StoreReference);

    EXPECT_EQ(answer.StatusCode, 503);
    EXPECT_EQ(answer.Header("Retry-After"), "7");
    EXPECT_EQ(PriceDeletions(), 0u);
}

// As HAProxy in front of a marketplace: HTTP/1.0 with a body on a method that takes none is
// refused before the marketplace sees it; HTTP/1.1, a POST, or no body passes.
TEST_F(FaultTest, Http10GetHeadOrDeleteWithABodyIsRefusedInFrontOfTheMarketplace)
{
    const struct {
        const char* Version;
        const char* Method;
        std::string Body;
        bool Refused;
    } cases[] = {
        {"HTTP/1.0", "DELETE", StoreReference, true},
        {"HTTP/1.0", "GET", StoreReference, true},
        {"HTTP/1.1", "DELETE", StoreReference, false},
        {"HTTP/1.1", "GET", StoreReference, false},
        {"HTTP/1.0", "POST", StoreReference, false},
        {"HTTP/1.0", "DELETE", "", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.Version) + " " + testCase.Method + " body " + testCase.Body);
        // The counter runs on through all the cases, so each one looks at its own difference. The
        // expected 0 and 1 also rely on reading the state not being counted as a request.
        const std::size_t before = sandbox_->State().at("request_count").get<std::size_t>();

        testing::RawAnswer answer =
            testing::SendRawRequest(*sandbox_, testCase.Method, "/exch/v1/prices", testCase.Body, testCase.Version);

        const std::size_t reached = sandbox_->State().at("request_count").get<std::size_t>() - before;
        if (testCase.Refused) {
            EXPECT_EQ(answer.StatusCode, 413);
            EXPECT_NE(answer.Body.find("413 Payload Too Large"), std::string::npos) << answer.Body;
            EXPECT_EQ(answer.Header("Connection"), "close");
            EXPECT_EQ(reached, 0u);
        } else {
            // Passing the front does not mean success: the marketplace may still answer with an
            // error of its own. What matters is that the answer is not 413 and that exactly one
            // request got through.
            EXPECT_NE(answer.StatusCode, 413);
            EXPECT_EQ(reached, 1u);
        }
    }
    EXPECT_EQ(PriceDeletions(), 1u) << "only the HTTP/1.1 DELETE with its store reference deletes";
}

TEST_F(FaultTest, FaultMatchesItsPathAndMethodOnly)
{
    // The method is matched without regard to case: "get" catches a GET. The fault serves one
    // request, so the 502 at the end also shows that the wrong path and the wrong method did not
    // use it up.
    sandbox_->InjectFault({{"path", "/exch/v4/orders"}, {"method", "get"}, {"status", 502}});

    HttpAnswer otherPath = DeletePrices();
    HttpAnswer otherMethod = sandbox_->Send("POST", "/exch/v4/orders", "{}");
    HttpAnswer matching = sandbox_->Send("GET", "/exch/v4/orders", "", "data=" + testing::UrlEncoded(StoreReference));

    EXPECT_EQ(otherPath.StatusCode, 200);
    EXPECT_EQ(otherMethod.StatusCode, 400);
    EXPECT_EQ(matching.StatusCode, 502);
    EXPECT_EQ(matching.ReasonPhrase, "Bad Gateway");
}

TEST_F(FaultTest, FaultsAreTakenInTheOrderAdded)
{
    // Two faults on one path do not replace each other. The first answers 201 and is gone, the
    // second answers 202, and the third request gets the real 200.
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 201}});
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 202}});

    std::vector<int> statuses;
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(DeletePrices().StatusCode);
    }

    EXPECT_EQ(statuses, (std::vector<int>{201, 202, 200}));
}

TEST_F(FaultTest, DroppedConnectionGivesNoAnswer)
{
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"drop", true}});

    HttpAnswer answer = DeletePrices();

    EXPECT_FALSE(answer.Received);
    // This is libcurl's wording for a connection closed before any byte of an answer came.
    EXPECT_EQ(answer.Error, "Empty reply from server");
    EXPECT_EQ(PriceDeletions(), 0u);
}

TEST_F(FaultTest, DelayedRequestIsThenServedAsUsual)
{
    // A fault with a delay but no status only holds the request back; the marketplace then serves
    // it, so the deletion is counted.
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"delay_ms", 300}});

    HttpAnswer answer = DeletePrices();

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(PriceDeletions(), 1u);
    EXPECT_EQ(sandbox_->State().at("faults"), json::array()) << "a once-fault is used up";
}

TEST_F(FaultTest, DelayLongerThanTheClientsReadLimitLeavesItWithoutAnAnswer)
{
    sandbox_->InjectFault({{"path", "/exch/v4/orders"}, {"method", "GET"}, {"delay_ms", 600000}});
    HttpRequest request;
    request.Method = "GET";
    request.Url = sandbox_->MarketplaceUrl("/exch/v4/orders", "data=" + testing::UrlEncoded(StoreReference));
    request.Headers = {{"auth_token", sandbox_->Settings().AuthToken}};
    // The delay of 600000 ms is ten minutes, so the limit of one second always runs out first. The
    // request is built by hand to set this limit, and therefore has to carry the auth_token header
    // itself.
    request.ReadTimeout = std::chrono::seconds(1);

    HttpAnswer answer = SendHttpRequest(request);

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("timed out"), std::string::npos) << answer.Error;
}

TEST_F(FaultTest, BodyThatIsNotUtf8ComesAsItsBytes)
{
    // The fault travels to the sandbox as JSON, whose strings must be UTF-8, so a body with the
    // byte FF cannot be given as "body". Pairs of hex digits carry it instead: 24 digits for the
    // 12 bytes expected below.
    sandbox_->InjectFault({{"path", "/exch/v4/orders"}, {"status", 200}, {"body_hex", "7b226c697374223a5b5dff7d"}});

    HttpAnswer answer = sandbox_->Send("GET", "/exch/v4/orders", "", "data=" + testing::UrlEncoded(StoreReference));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(answer.Body, "{\"list\":[]\xff}");
}

TEST_F(FaultTest, FaultsApplyBeforeTheAccessCheck)
{
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 200}, {"body", "{}"}});
    // Sent without an auth_token header and without a store reference. The fault's own 200 and
    // body come back all the same, so it answers before either is looked at.
    HttpRequest request;
    request.Method = "DELETE";
    request.Url = sandbox_->BaseUrl() + "/exch/v1/prices";

    HttpAnswer answer = SendHttpRequest(request);

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(answer.Body, "{}");
}

TEST_F(FaultTest, MalformedFaultIsRefused)
{
    struct Case {
        json Fault;
        // The beginning of the expected message: the member at fault, then what was expected.
        // Types are strict, so the string "500" is no status and "3" no count. A count must be a
        // whole number of at least 1, and once and count exclude each other even when once is true
        // and would only repeat a count.
        const char* Message;
    };
    const std::vector<Case> cases = {
        {json{{"status", 500}}, "path: expected the path of a marketplace request"},
        {json{{"path", "/sandbox/state"}, {"status", 500}}, "path: expected the path of a marketplace request"},
        {json{{"path", "/exch/v1/prices"}, {"status", "500"}}, "status: expected an HTTP status code"},
        {json{{"path", "/exch/v1/prices"}, {"status", 5000}}, "status: expected an HTTP status code of three digits"},
        {json{{"path", "/exch/v1/prices"}, {"status", 200}, {"reason", "a\r\nb"}}, "reason: expected"},
        {json{{"path", "/exch/v1/prices"}, {"status", 200}, {"body_hex", "abc"}}, "body_hex: expected pairs"},
        {json{{"path", "/exch/v1/prices"}, {"status", 200}, {"body", "x"}, {"body_hex", "00"}}, "body_hex: give either"},
        {json{{"path", "/exch/v1/prices"}, {"body", "x"}}, "status: expected with a fault body"},
        {json{{"path", "/exch/v1/prices"}, {"delay_ms", -1}}, "delay_ms: expected"},
        {json{{"path", "/exch/v1/prices"}, {"drop", "yes"}}, "drop: expected true or false"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"count", 0}}, "count: expected a whole number of requests"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"count", -3}}, "count: expected a whole number of requests"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"count", 1.5}}, "count: expected a whole number of requests"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"count", "3"}}, "count: expected a whole number of requests"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"once", false}, {"count", 2}},
         "count: give either once or count, not both"},
        {json{{"path", "/exch/v1/prices"}, {"status", 503}, {"once", true}, {"count", 2}},
         "count: give either once or count, not both"},
        {json{{"path", "/exch/v1/prices"}, {"status", 200}, {"http_version", "HTTP/2"}}, "http_version: expected"},
        {json::array(), "body: expected an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fault.dump());
        HttpRequest request;
        request.Method = "POST";
        // Posted directly to the admin path, because here the refusal itself, its status and its
        // message, is what is checked.
        request.Url = sandbox_->BaseUrl() + "/sandbox/faults";
        const std::string body = c.Fault.dump();
        request.Body = body;

        HttpAnswer answer = SendHttpRequest(request);

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 400);
        EXPECT_TRUE(json::parse(answer.Body).at("message").get<std::string>().starts_with(c.Message)) << answer.Body;
    }
    // Nothing is reset between the cases, so an empty list at the end proves that none of the
    // refused faults was stored, not even in part.
    EXPECT_EQ(sandbox_->State().at("faults"), json::array());
}

}  // namespace
}  // namespace korvantis
