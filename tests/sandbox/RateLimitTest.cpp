// The rate limit in front of the sandbox marketplace: a token bucket or a sliding window that
// answers 429 to the marketplace requests beyond it, set by command-line options or an admin
// request.

#include "platform/ChildProcess.h"
#include "tests/sandbox/RawExchange.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::SandboxProcess;
using namespace std::chrono_literals;

// The price deletions name S1, the same store that PricePart and the seeded orders use, so their
// effects all show under one store in the state.
const std::string StoreReference = R"({"store_id": "S1"})";

// The id goes between the quotes as it is, without JSON escaping, so it must hold no quote or
// backslash. Bodies for two ids differ only there, which is how a test tells from the kept last
// request which of two parts got through.
std::string PricePart(const std::string& itemId)
{
    return R"({"store_id": "S1", "list": [{"id": ")" + itemId +
           R"(", "barcodes": [], "protek": [], "katren": [], "egk": [], "name": "Goods", "price": 1.5,)"
           R"( "available_count": 3, "series": "", "brand_name": ""}]})";
}

// A limit whose bucket does not gain a token within any test: 0.1 a second.
json SlowLimit(int burst)
{
    // At 0.1 a second one token takes ten seconds, so a test that counts on an empty bucket has to
    // send its requests well within that time.
    return {{"rate", 0.1}, {"burst", burst}};
}

// All tests here share one sandbox process, and with it the limit, the faults, the stores and the
// counters. Nothing but the reset in SetUp separates them, so a test that loops over cases carries
// its counters from one case to the next unless it resets by itself.
class RateLimitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    // The reset drops a limit left by the test before and sets the count of refusals back to zero,
    // which the exact counts below rely on.
    void SetUp() override { sandbox_->Reset(); }

    // Deleting the prices of the same store again still answers 200, so in a run of these requests
    // a change of status comes from the limit or an injected fault, not from the deletion itself.
    static HttpAnswer DeletePrices() { return sandbox_->Send("DELETE", "/exch/v1/prices", StoreReference); }
    static int DeletePricesStatus() { return DeletePrices().StatusCode; }
    // Sends requests until one is refused; false when none of `most` is.
    static bool EmptyTheBucket(int most = 10)
    {
        // The bucket must hold fewer than `most` tokens: a burst of 2 gives 200, 200, 429 and true
        // on the third request, while a burst of 10 would use up all ten tries and give false. The
        // refusal that ends the loop is itself counted in rate_limited, so a test that checks this
        // counter has to include it.
        for (int request = 0; request < most; ++request) {
            if (DeletePricesStatus() == 429) {
                return true;
            }
        }
        return false;
    }
    // Sets neither an MC code nor a token, and hands back the whole answer, so that a test can
    // read the status and the message of a refused admin request.
    static HttpAnswer AdminPost(const std::string& path, const std::string& body)
    {
        HttpRequest request;
        request.Method = "POST";
        request.Url = sandbox_->BaseUrl() + path;
        request.Body = body;
        return SendHttpRequest(request);
    }

    // Static because the suite's set-up and tear-down run outside any fixture object; it is set
    // from before the first test until after the last.
    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> RateLimitTest::sandbox_;

// At 0.2 a second a token takes five seconds, so the five deletions must all be sent within that
// time for the last two to be refused.
TEST_F(RateLimitTest, BurstPassesAtOnceThenRequestsAreRefusedWith429)
{
    sandbox_->SetRateLimit({{"rate", 0.2}, {"burst", 3}});

    std::vector<int> statuses;
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(DeletePricesStatus());
    }
    // The fourth request is kept whole for its phrase and body, and only the status of the fifth
    // goes into the list. That is why four statuses stand for five requests.
    HttpAnswer refused = DeletePrices();
    statuses.push_back(DeletePricesStatus());
    // Reading the state is an admin request, so it takes no token and changes neither counter.
    const json state = sandbox_->State();

    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429}));
    ASSERT_TRUE(refused.Received) << refused.Error;
    EXPECT_EQ(refused.StatusCode, 429);
    EXPECT_EQ(refused.ReasonPhrase, "Too Many Requests");
    EXPECT_EQ(json::parse(refused.Body),
              (json{{"result", "error"}, {"message", "rate limit: 0.2 requests a second, burst 3"}}));
    // Of the five requests sent, three were carried out and two refused; the two counters keep
    // these apart and do not overlap.
    EXPECT_EQ(state.at("stores").at("S1").at("price_deletions"), 3);
    EXPECT_EQ(state.at("rate_limited"), 2);
    EXPECT_EQ(state.at("request_count"), 3) << "a refused request never reaches the marketplace";
    // A refused request still gets its line in the log. The searched text ends at "in=", so the
    // value that follows is left open.
    EXPECT_NE(sandbox_->LogText().find("DELETE /exch/v1/prices 429 in="), std::string::npos) << sandbox_->LogText();
}

// The cases need no reset between them, since setting a limit starts it with a full bucket: the
// first request of each case passes whatever the case before has spent.
TEST_F(RateLimitTest, RefusalCarriesRetryAfterOnlyWhenConfigured)
{
    struct Case {
        json Limit;
        // No value means that the header must be missing altogether. This differs from a
        // configured 0, which is sent as "0".
        std::optional<std::string> RetryAfter;
    };
    const std::vector<Case> cases = {
        {{{"rate", 0.1}, {"burst", 1}, {"retry_after", 2}}, "2"},
        {{{"rate", 0.1}, {"burst", 1}, {"retry_after", 0}}, "0"},
        {{{"rate", 0.1}, {"burst", 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Limit.dump());
        sandbox_->SetRateLimit(c.Limit);

        // With a burst of 1 the first request takes the only token and the second is refused. Both
        // go through SendRawRequest because HttpAnswer does not keep the headers.
        testing::RawAnswer passed = testing::SendRawRequest(*sandbox_, "DELETE", "/exch/v1/prices", StoreReference);
        testing::RawAnswer refused = testing::SendRawRequest(*sandbox_, "DELETE", "/exch/v1/prices", StoreReference);

        EXPECT_EQ(passed.StatusCode, 200);
        // Holds in the cases with a configured retry_after too: the header belongs to the refusal,
        // not to the limit as such.
        EXPECT_EQ(passed.Header("Retry-After"), std::nullopt);
        EXPECT_EQ(refused.StatusCode, 429);
        EXPECT_EQ(refused.Header("Retry-After"), c.RetryAfter);
        EXPECT_EQ(refused.Header("Content-Type"), "application/json");
        EXPECT_EQ(json::parse(refused.Body).at("message"), "rate limit: 0.1 requests a second, burst 1");
    }
}

// The state to compare with is read after the one passing request has spent the token, so the
// three requests that follow are the only things that could alter it.
TEST_F(RateLimitTest, RefusedRequestChangesNoState)
{
    // Gives the store an order with the id that the refused export names later, so that the export
    // refers to something that exists.
    sandbox_->SeedOrders("S1", json::array({{{"id", 7}}}));
    sandbox_->SetRateLimit(SlowLimit(1));
    const std::string keptPart = PricePart("A");
    ASSERT_EQ(sandbox_->Send("POST", "/exch/v4/prices", keptPart).StatusCode, 200);
    const json before = sandbox_->State();

    HttpAnswer deletion = DeletePrices();
    HttpAnswer part = sandbox_->Send("POST", "/exch/v4/prices", PricePart("B"));
    HttpAnswer exported = sandbox_->Send("POST", "/exch/v4/orders/exported", R"({"id": [7]})");
    json after = sandbox_->State();

    EXPECT_EQ(deletion.StatusCode, 429);
    EXPECT_EQ(part.StatusCode, 429);
    EXPECT_EQ(exported.StatusCode, 429);
    EXPECT_EQ(after.at("rate_limited"), 3);
    // The refusal count is the one member meant to differ, by three. Putting the old value back
    // lets a single comparison cover everything else, including members added to the state later.
    after["rate_limited"] = before.at("rate_limited");
    EXPECT_EQ(after, before) << "stores, request count and last request all as before";
    // The body kept is that of part A; had the refused part B been recorded, its id would stand
    // here.
    EXPECT_EQ(after.at("last_request").at("body"), keptPart);
}

// The fault is good for two requests. The first deletion uses one, the two refused ones use none,
// and the deletion after the limit is cleared uses the other: the count goes 2, 1, 1, 0.
TEST_F(RateLimitTest, LimitStandsInFrontOfFaultsAndTheAccessCheck)
{
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 503}, {"count", 2}});
    sandbox_->SetRateLimit(SlowLimit(1));

    // The answer is the fault's 503, yet the request has already spent the only token, as the
    // limit comes first. The next one is therefore refused.
    const int faulted = DeletePricesStatus();
    const int limited = DeletePricesStatus();
    // Built by hand to leave out the mc parameter and the auth_token header. It is sent while the
    // bucket is empty, so a 429 here shows which check comes first.
    HttpRequest withoutAccess;
    withoutAccess.Method = "DELETE";
    withoutAccess.Url = sandbox_->BaseUrl() + "/exch/v1/prices";
    withoutAccess.Body = StoreReference;
    const int limitedWithoutAccess = SendHttpRequest(withoutAccess).StatusCode;
    // Has to be read before the last deletion, which takes the remaining fault.
    const json faults = sandbox_->State().at("faults");
    // With the limit still in force the next deletion would get 429 and never reach the fault that
    // is left.
    sandbox_->ClearRateLimit();
    const int faultedAgain = DeletePricesStatus();

    EXPECT_EQ(faulted, 503);
    EXPECT_EQ(limited, 429);
    EXPECT_EQ(limitedWithoutAccess, 429) << "refused by the limit before the access check";
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults.at(0).at("count"), 1) << "a refused request takes no fault";
    EXPECT_EQ(faultedAgain, 503);
}

TEST_F(RateLimitTest, AdminRequestsAndPathsOutsideTheMarketplaceAreNotLimited)
{
    sandbox_->SetRateLimit(SlowLimit(1));
    // Leaves exactly one refusal in the counter, and that is the 1 expected at the end: ten admin
    // requests and the one elsewhere must add nothing to it.
    ASSERT_TRUE(EmptyTheBucket());

    for (int request = 0; request < 5; ++request) {
        EXPECT_NO_THROW(sandbox_->State());
        EXPECT_NO_THROW(sandbox_->SeedOrders("S1", json::array()));
    }
    // Sent while the bucket is empty, so a 404 instead of a 429 shows that this path does not pass
    // through the limit.
    HttpAnswer elsewhere = sandbox_->Send("GET", "/elsewhere");

    EXPECT_EQ(elsewhere.StatusCode, 404);
    EXPECT_EQ(sandbox_->State().at("rate_limited"), 1);
}

TEST_F(RateLimitTest, TokenComesBackAfterOneOverTheRate)
{
    // 5 a second: a token every 200 ms.
    sandbox_->SetRateLimit({{"rate", 5}, {"burst", 1}});
    // Tokens come back while this runs, so it reaches a refusal only when requests follow each
    // other faster than one in 200 ms. When it returns, the bucket holds less than one whole
    // token.
    ASSERT_TRUE(EmptyTheBucket());

    // One and a half times the 200 ms of a token: enough for one to come back even when the bucket
    // was quite empty.
    std::this_thread::sleep_for(300ms);
    const int afterWaiting = DeletePricesStatus();
    const int rightAfter = DeletePricesStatus();

    EXPECT_EQ(afterWaiting, 200);
    EXPECT_EQ(rightAfter, 429) << "the burst of 1 holds one token however long the wait";
}

// A second at 5 tokens a second would bring five, but the bucket stops at 2. Without that bound
// the third request would pass as well.
TEST_F(RateLimitTest, IdleTimeFillsTheBucketNoFurtherThanTheBurst)
{
    sandbox_->SetRateLimit({{"rate", 5}, {"burst", 2}});
    ASSERT_TRUE(EmptyTheBucket());

    std::this_thread::sleep_for(1s);  // the time of five tokens
    std::vector<int> statuses;
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(DeletePricesStatus());
    }

    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

// Two tokens at this rate would take twenty seconds to come back, so the two requests that pass
// the second time can only owe it to the limit being set anew, even though its values are the
// same.
TEST_F(RateLimitTest, SettingALimitAgainFillsItsBucket)
{
    sandbox_->SetRateLimit(SlowLimit(2));
    ASSERT_TRUE(EmptyTheBucket());

    sandbox_->SetRateLimit(SlowLimit(2));
    std::vector<int> statuses;
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(DeletePricesStatus());
    }

    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

// The window holds 0.5 x 2 = 1 request, and refused requests occupy it too. At 2400 ms the request
// of 0 ms has left, but the refused one of 1200 ms is only 1.2 s old, so this one is refused as
// well. At 4800 ms the latest is 2.4 s old and the request passes.
TEST_F(RateLimitTest, SlidingWindowLetsItsRequestsThroughAndCountsTheRefusedOnesToo)
{
    // One request in any two seconds.
    sandbox_->SetRateLimit({{"rate", 0.5}, {"window", 2}});
    // Each time is counted from this one moment and waited for with sleep_until, so the duration
    // of a request does not push the later ones back.
    const auto start = std::chrono::steady_clock::now();
    auto statusAt = [&](std::chrono::milliseconds after) {
        std::this_thread::sleep_until(start + after);
        return DeletePricesStatus();
    };

    const int first = statusAt(0ms);
    const int withinTheWindow = statusAt(1200ms);
    // The first is out of the window by now, the refused one before it is not.
    const int afterTheFirstLeftIt = statusAt(2400ms);
    // A token bucket of the same rate would have let this one through too.
    const int afterEveryOneLeftIt = statusAt(4800ms);
    const int rightAfter = DeletePricesStatus();
    const json state = sandbox_->State();

    EXPECT_EQ((std::vector<int>{first, withinTheWindow, afterTheFirstLeftIt, afterEveryOneLeftIt, rightAfter}),
              (std::vector<int>{200, 429, 429, 200, 429}));
    // Five requests were sent: those at 1200 and 2400 ms and the last one were refused, the other
    // two reached the marketplace.
    EXPECT_EQ(state.at("rate_limited"), 3);
    EXPECT_EQ(state.at("request_count"), 2);
}

// The window admits rate x window requests without any spacing: 0.1 x 30 = 3 and 2 x 60 = 120. A
// product below one still admits one request, as 0.01 x 1 shows. The requests of a case have to
// fit into its window, or early ones would leave it and make room for more.
TEST_F(RateLimitTest, SlidingWindowLetsRateTimesWindowRequestsThroughAtOnce)
{
    const struct {
        json Limit;
        int Passing;
        const char* Message;
    } cases[] = {
        {{{"rate", 0.1}, {"window", 30}}, 3, "rate limit: 0.1 requests a second, sliding window of 30 s"},
        {{{"rate", 2}, {"window", 60}, {"retry_after", 5}}, 120, "rate limit: 2 requests a second, sliding window of 60 s"},
        {{{"rate", 0.01}, {"window", 1}}, 1, "rate limit: 0.01 requests a second, sliding window of 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Limit.dump());
        sandbox_->SetRateLimit(c.Limit);

        int passed = 0;
        // Stops at the first request that does not pass, or at one more than expected, so a limit
        // that is too loose ends the loop with a wrong count instead of running on. For a window
        // of 3 the fourth request is refused and ends the loop, and the raw request after it is a
        // further refusal.
        while (passed <= c.Passing && DeletePricesStatus() == 200) {
            ++passed;
        }
        testing::RawAnswer refused = testing::SendRawRequest(*sandbox_, "DELETE", "/exch/v1/prices", StoreReference);

        EXPECT_EQ(passed, c.Passing);
        EXPECT_EQ(refused.StatusCode, 429);
        EXPECT_EQ(json::parse(refused.Body).at("message"), c.Message);
        // The number is compared as text: dump() turns 5 into "5", the form in which the header
        // carries it.
        EXPECT_EQ(refused.Header("Retry-After"),
                  c.Limit.contains("retry_after") ? std::optional<std::string>(c.Limit.at("retry_after").dump())
                                                  : std::nullopt);
    }
}

TEST_F(RateLimitTest, ClearingOrResettingRemovesTheLimit)
{
    struct Case {
        const char* Request;
        // A pointer to a member function lets one loop run both ways of removing a limit; each
        // must take no arguments, return nothing and be const to fit this type.
        void (SandboxProcess::*Remove)() const;
        int RateLimitedAfter;  // the refusals are counted since the last reset
    };
    const std::vector<Case> cases = {
        {"DELETE /sandbox/rate_limit", &SandboxProcess::ClearRateLimit, 1},
        {"POST /sandbox/reset", &SandboxProcess::Reset, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Request);
        // SetUp runs once for the test and not for each case, so this makes every case count its
        // refusals from zero.
        sandbox_->Reset();
        sandbox_->SetRateLimit(SlowLimit(1));
        ASSERT_TRUE(EmptyTheBucket());

        ((*sandbox_).*c.Remove)();
        // Read before the three deletions, so that it shows what the removal alone has left
        // behind.
        const json state = sandbox_->State();
        std::vector<int> statuses;
        for (int request = 0; request < 3; ++request) {
            statuses.push_back(DeletePricesStatus());
        }

        EXPECT_EQ(state.at("rate_limit"), nullptr);
        EXPECT_EQ(state.at("rate_limited"), c.RateLimitedAfter);
        // The limit of burst 1 would let only one of these through, so three passes show that none
        // is in force.
        EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
    }
}

// The default burst is 1 for a rate of 0.5, 3 for 2.5 and 20 for 20. A sliding window is shown
// with its window in place of a burst, and retry_after is shown as null when it was not given.
TEST_F(RateLimitTest, StateShowsTheLimitWithTheDefaultBurstTheRateRoundedUp)
{
    struct Case {
        json Limit;
        json Shown;
    };
    const std::vector<Case> cases = {
        {{{"rate", 20}}, {{"rate", 20}, {"burst", 20}, {"retry_after", nullptr}}},
        {{{"rate", 0.5}}, {{"rate", 0.5}, {"burst", 1}, {"retry_after", nullptr}}},
        {{{"rate", 2.5}, {"retry_after", 4}}, {{"rate", 2.5}, {"burst", 3}, {"retry_after", 4}}},
        {{{"rate", 3}, {"burst", 7}, {"retry_after", 0}}, {{"rate", 3}, {"burst", 7}, {"retry_after", 0}}},
        {{{"rate", 5}, {"window", 1}}, {{"rate", 5}, {"window", 1}, {"retry_after", nullptr}}},
        {{{"rate", 0.5}, {"window", 2.5}, {"retry_after", 60}}, {{"rate", 0.5}, {"window", 2.5}, {"retry_after", 60}}},
    };
    // Right after the reset of SetUp the limit is null, not a missing member, and the refusal
    // count starts at zero.
    EXPECT_EQ(sandbox_->State().at("rate_limit"), nullptr);
    EXPECT_EQ(sandbox_->State().at("rate_limited"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Limit.dump());

        sandbox_->SetRateLimit(c.Limit);

        // The JSON library compares numbers by value, so a rate of 20 matches whether it comes
        // back as an integer or a floating-point number. Members are compared exactly, so an
        // additional one would fail the case.
        EXPECT_EQ(sandbox_->State().at("rate_limit"), c.Shown);
    }
}

// Every body breaks one rule, and the message names the member that broke it. A missing rate is
// reported like a wrong one. In the case of the upper bound each value is acceptable by itself,
// but 500 x 250 = 125000 exceeds 100000.
TEST_F(RateLimitTest, MalformedLimitIsRefusedNamingTheMember)
{
    struct Case {
        // Text instead of a json value, because the last case is cut off and could not be held as
        // one.
        std::string Body;
        const char* Message;
    };
    const std::vector<Case> cases = {
        {R"({"rate": 0})", "rate: expected a number of requests a second above 0"},
        {R"({"rate": -2})", "rate: expected a number of requests a second above 0"},
        {R"({"rate": "20"})", "rate: expected a number of requests a second above 0"},
        {R"({"rate": true})", "rate: expected a number of requests a second above 0"},
        {R"({"burst": 2})", "rate: expected a number of requests a second above 0"},
        {R"({"rate": 1, "burst": 0})", "burst: expected a whole number of requests, at least 1"},
        {R"({"rate": 1, "burst": 2.5})", "burst: expected a whole number of requests, at least 1"},
        {R"({"rate": 1, "burst": "3"})", "burst: expected a whole number of requests, at least 1"},
        {R"({"rate": 1, "retry_after": -1})", "retry_after: expected a whole number of seconds, at least 0"},
        {R"({"rate": 1, "retry_after": "2"})", "retry_after: expected a whole number of seconds, at least 0"},
        {R"({"rate": 1, "retry-after": 2})", "retry-after: not a member of a rate limit"},
        {R"({"rate": 1, "window": 0})", "window: expected a number of seconds above 0"},
        {R"({"rate": 1, "window": "1"})", "window: expected a number of seconds above 0"},
        {R"({"rate": 500, "window": 250})", "window: expected rate x window to be at most 100000 requests, got 125000"},
        {R"({"rate": 5, "window": 1, "burst": 5})", "burst: not used with a sliding window"},
        {R"([20])", "body: expected an object"},
        {R"({"rate": 1)", "body: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body);

        HttpAnswer answer = AdminPost("/sandbox/rate_limit", c.Body);

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 400);
        // Only the beginning is compared: for the cut-off body the expected text is just "body: ",
        // and whatever explanation follows is left open.
        EXPECT_TRUE(json::parse(answer.Body).at("message").get<std::string>().starts_with(c.Message)) << answer.Body;
    }
    // One check after the loop covers all cases, since any body taken as a limit would have left
    // it in force.
    EXPECT_EQ(sandbox_->State().at("rate_limit"), nullptr);
}

// The two literals are joined at compile time, so KORVANTIS_BIN_DIR must be defined as a quoted
// string.
constexpr const char* SandboxProgram = KORVANTIS_BIN_DIR "/korvantis-sandbox";
// A safeguard against a sandbox that never starts or never stops, not a measure of speed.
constexpr auto ProgramLimit = std::chrono::seconds(60);

// The sandbox program run with options of the test's own, which SandboxProcess does not pass.
class RateLimitOptionsTest : public ::testing::Test {
protected:
    RateLimitOptionsTest() : folder_(testing::MakeTemporaryFolder("korvantis-rate-limit")) {}
    ~RateLimitOptionsTest() override { std::filesystem::remove_all(folder_); }

    // The test's options follow the fixed ones: {"--burst", "2"} becomes the program, --port 0
    // --burst 2. Port 0 leaves the choice of a free port to the system, and the sandbox writes the
    // chosen one as its first line of output.
    ChildProcess Start(std::vector<std::string> options) const
    {
        options.insert(options.begin(), {SandboxProgram, "--port", "0"});
        // The output is a pipe so that the port can be read from it. Errors go to a file, which
        // can still be read after the program has ended.
        return ChildProcess(
            ChildProcessSettings{.Command = options, .Output = ChildOutput::Pipe, .ErrorFile = LogFile()});
    }
    std::filesystem::path LogFile() const { return folder_ / "sandbox.log"; }

    // A request to the sandbox with its default MC code and token.
    static HttpAnswer Send(const std::string& port, const std::string& method, const std::string& path,
                           const std::string& body = "")
    {
        HttpRequest request;
        request.Method = method;
        // The query is appended here, so the path given must not bring one of its own.
        request.Url = "http://127.0.0.1:" + port + path + "?mc=sandbox-mc";
        request.Headers = {{"auth_token", "sandbox-token"}};
        request.Body = body;
        return SendHttpRequest(request);
    }

    std::filesystem::path folder_;
};

TEST_F(RateLimitOptionsTest, OptionsPutALimitInForceFromTheStart)
{
    ChildProcess sandbox = Start({"--rate-limit", "0.5", "--burst", "2", "--retry-after", "3"});
    // Waiting for this line also waits until the sandbox is up. No line and an empty line are
    // treated alike, and the assertion then shows the log to tell why the program did not start.
    const std::string port = sandbox.ReadLine(ProgramLimit).value_or("");
    ASSERT_FALSE(port.empty()) << testing::ReadFile(LogFile());

    std::vector<int> statuses;
    // At 0.5 a second a token takes two seconds, so the three requests have to follow each other
    // faster than that for the third to be refused.
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(Send(port, "DELETE", "/exch/v1/prices", StoreReference).StatusCode);
    }
    HttpRequest stateRequest;
    stateRequest.Method = "GET";
    stateRequest.Url = "http://127.0.0.1:" + port + "/sandbox/state";
    HttpAnswer state = SendHttpRequest(stateRequest);
    // Comes after the state was fetched, which needs the running program, and before the checks,
    // so that a failed assertion does not skip it.
    sandbox.Stop(SIGTERM, ProgramLimit);

    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
    ASSERT_EQ(state.StatusCode, 200) << state.Error;
    EXPECT_EQ(json::parse(state.Body).at("rate_limit"), (json{{"rate", 0.5}, {"burst", 2}, {"retry_after", 3}}));
}

// 0.1 x 20 = 2 requests fit into the window, so the third is refused. No --burst is given, as the
// program does not accept it together with --window.
TEST_F(RateLimitOptionsTest, WindowOptionPutsASlidingWindowInForce)
{
    ChildProcess sandbox = Start({"--rate-limit", "0.1", "--window", "20"});
    const std::string port = sandbox.ReadLine(ProgramLimit).value_or("");
    ASSERT_FALSE(port.empty()) << testing::ReadFile(LogFile());

    std::vector<int> statuses;
    for (int request = 0; request < 3; ++request) {
        statuses.push_back(Send(port, "DELETE", "/exch/v1/prices", StoreReference).StatusCode);
    }
    sandbox.Stop(SIGTERM, ProgramLimit);

    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

TEST_F(RateLimitOptionsTest, BadOptionEndsTheProgramNamingIt)
{
    struct Case {
        // The options after the fixed ones that Start puts in front. An option that is wrong by
        // itself, one that lacks --rate-limit and one that excludes another all end the program in
        // the same way.
        std::vector<std::string> Options;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {{"--rate-limit", "0"}, "--rate-limit: expected a number of requests a second above 0, got \"0\""},
        {{"--rate-limit", "fast"}, "--rate-limit: expected a number of requests a second above 0, got \"fast\""},
        {{"--rate-limit", "inf"}, "--rate-limit: expected a number of requests a second above 0, got \"inf\""},
        {{"--rate-limit", "2", "--burst", "0"}, "--burst: expected a whole number of requests, at least 1, got \"0\""},
        {{"--rate-limit", "2", "--burst", "1.5"}, "--burst: expected a whole number of requests, at least 1"},
        {{"--rate-limit", "2", "--retry-after", "-1"}, "--retry-after: expected a whole number of seconds, at least 0"},
        {{"--burst", "2"}, "--burst: needs --rate-limit"},
        {{"--retry-after", "2"}, "--retry-after: needs --rate-limit"},
        {{"--window", "1"}, "--window: needs --rate-limit"},
        {{"--rate-limit", "5", "--window", "0"}, "--window: expected a number of seconds above 0, got \"0\""},
        {{"--rate-limit", "5", "--burst", "5", "--window", "1"}, "--burst: not used with --window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options.front() + " " + c.Options.back());
        ChildProcess sandbox = Start(c.Options);

        // The program must end by itself, so this waits without sending a signal; the time limit
        // covers an option that was wrongly accepted and left the sandbox running.
        const int exitCode = ExitCode(sandbox.Wait(ProgramLimit));

        EXPECT_EQ(exitCode, 2);
        // Searched for anywhere in the log, since other text may surround it; some of the expected
        // messages stop before the part that quotes the value.
        EXPECT_NE(testing::ReadFile(LogFile()).find(c.Message), std::string::npos) << testing::ReadFile(LogFile());
    }
}

}  // namespace
}  // namespace korvantis
