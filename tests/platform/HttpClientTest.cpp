/*
 * Sends real HTTP requests with SendHttpRequest and checks two sides of each: the HttpAnswer the
 * caller gets, and the request as the receiving end recorded it. The receiving end is mostly a
 * sandbox process that a suite starts once and keeps in a static member; faults injected into it
 * shape its next answers, so a fault has to be set before the request it is meant for. A small raw
 * socket server stands in where the exact bytes of the request head matter. The later fixtures
 * repeat the exchange over TLS with generated certificates and through a forward proxy. The choice
 * of a proxy from setting and environment is also tested alone, with the process's proxy variables
 * cleared and restored around each case.
 */
#include "platform/HttpClient.h"

#include "platform/FileDescriptor.h"

#include "tests/support/ForwardProxy.h"
#include "tests/support/Loopback.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::RecordedHeader;
using testing::SandboxProcess;

// One sandbox process serves the whole suite, as starting one per test would be slow; SetUp resets
// it before each test, so faults and recorded requests of an earlier test do not leak into the
// next.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    void SetUp() override { sandbox_->Reset(); }

    // Builds a request that carries the sandbox's own token; a test then changes just the field it
    // is about. MarketplaceUrl also adds the mc query parameter, which is why a recorded target
    // reads path plus "?mc=...".
    static HttpRequest Request(const std::string& method, const std::string& path, std::string_view body = "")
    {
        HttpRequest request;
        request.Method = method;
        request.Url = sandbox_->MarketplaceUrl(path);
        request.Headers = {{"auth_token", sandbox_->Settings().AuthToken}};
        request.Body = body;
        return request;
    }

    // Meant to be read before and after a call: an equal count proves that nothing was sent, one
    // more proves a single request. Asking for the state does not itself raise the count, or the
    // redirect test's "before + 1" could not hold.
    static std::size_t RequestCount() { return sandbox_->State().at("request_count").get<std::size_t>(); }

    // Static because SetUpTestSuite runs without a fixture object. TearDownTestSuite resets it
    // explicitly, so the process ends with the suite and not at some point during static
    // destruction.
    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> HttpClientTest::sandbox_;

// A small valid JSON body, shared by all the fixtures below that need a request the marketplace
// accepts or a body to look for on the wire.
const std::string StoreReference = R"({"store_id": "S1"})";

TEST_F(HttpClientTest, AnswerOfTheMarketplaceComesBackWithStatusReasonAndBody)
{
    HttpAnswer answer = SendHttpRequest(Request("DELETE", "/exch/v1/prices", StoreReference));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(answer.ReasonPhrase, "OK");
    EXPECT_EQ(json::parse(answer.Body).at("result"), "ok");
    EXPECT_TRUE(answer.Error.empty());
}

TEST_F(HttpClientTest, StatusLineAndBodyBytesAreTakenAsTheServerWroteThem)
{
    struct Case {
        const char* HttpVersion;
        int Status;
        const char* Reason;
        const char* BodyHex;
        // Held as a std::string, unlike its neighbours, because one expected body contains a zero
        // byte: a plain C string would end there and the comparison would miss the rest.
        std::string Body;
    };
    // The bodies travel to the sandbox as hex because the fault itself is JSON, which cannot carry
    // bytes that are not valid UTF-8. The fourth case has such bytes, a zero byte and a trailing
    // CR LF; its explicit length 7 matches the seven hex pairs. The others cover an invented
    // reason, an empty reason and a trailing blank that must not be trimmed.
    const std::vector<Case> cases = {
        {"HTTP/1.1", 201, "Created", "7b7d", "{}"},
        {"HTTP/1.0", 201, "Created Elsewhere", "7b7d", "{}"},
        {"HTTP/1.1", 299, "A Reason Of Our Own", "", ""},
        {"HTTP/1.0", 200, "OK", "c328ff00fe0d0a", std::string("\xc3\x28\xff\x00\xfe\r\n", 7)},
        {"HTTP/1.1", 503, "", "6275737920", "busy "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.HttpVersion) + " " + std::to_string(c.Status) + " " + c.Reason);
        sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"status", c.Status}, {"reason", c.Reason},
                               {"http_version", c.HttpVersion}, {"body_hex", c.BodyHex}});

        HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/prices", "{}"));

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, c.Status);
        EXPECT_EQ(answer.ReasonPhrase, c.Reason);
        EXPECT_EQ(answer.Body, c.Body);
    }
}

TEST_F(HttpClientTest, RequestGoesOutAsHttp11WithKeepAliveJsonTypeAndTheCallersHeaders)
{
    // Fifteen characters including the blank after the colon, so Content-Length must be 15; a
    // client that parsed and rewrote the JSON would drop the blank and fail both the body and the
    // length check.
    const std::string body = "{\"id\": [11,12]}";
    HttpRequest request = Request("POST", "/exch/v4/orders/exported", body);
    request.Headers.emplace_back("X-Trace", "value with blanks");

    HttpAnswer answer = SendHttpRequest(request);

    ASSERT_TRUE(answer.Received) << answer.Error;
    json wire = sandbox_->LastRequest();
    EXPECT_EQ(wire.at("method"), "POST");
    EXPECT_EQ(wire.at("version"), "HTTP/1.1");
    EXPECT_EQ(wire.at("target"), "/exch/v4/orders/exported?mc=" + sandbox_->Settings().McCode);
    EXPECT_EQ(wire.at("body"), body);
    EXPECT_EQ(RecordedHeader(wire, "Connection"), "keep-alive");
    EXPECT_EQ(RecordedHeader(wire, "Content-Type"), "application/json");
    EXPECT_EQ(RecordedHeader(wire, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(RecordedHeader(wire, "auth_token"), sandbox_->Settings().AuthToken);
    EXPECT_EQ(RecordedHeader(wire, "X-Trace"), "value with blanks");
    // Comparing with nullopt asks that the header be absent, not just empty. libcurl can add
    // "Expect: 100-continue" to a request with a body on its own account, which would cost a round
    // trip before the body goes out.
    EXPECT_EQ(RecordedHeader(wire, "Expect"), std::nullopt);
    EXPECT_EQ(RecordedHeader(wire, "Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, EmptyDataSendsNoBodyAndNoContentType)
{
    // POST is the telling case: left to itself, libcurl sends an empty POST with "Content-Length:
    // 0" and a form content type, and neither may appear here.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        HttpAnswer answer = SendHttpRequest(Request(method, "/exch/v4/orders"));

        ASSERT_TRUE(answer.Received) << answer.Error;
        json wire = sandbox_->LastRequest();
        EXPECT_EQ(wire.at("method"), method);
        EXPECT_EQ(wire.at("body"), "");
        EXPECT_EQ(RecordedHeader(wire, "Content-Length"), std::nullopt);
        EXPECT_EQ(RecordedHeader(wire, "Content-Type"), std::nullopt);
        EXPECT_EQ(RecordedHeader(wire, "Transfer-Encoding"), std::nullopt);
    }
}

// Each thread reuses one transfer handle: nothing of a request may stay on it for the next.
TEST_F(HttpClientTest, NothingOfOneRequestIsCarriedIntoTheNext)
{
    // The first request sets everything that could stick to the handle: another method, a body and
    // a header of its own. Both calls run on this thread, so the second one, a bare GET, would
    // show each leftover in what the sandbox recorded.
    HttpRequest first = Request("PUT", "/exch/v4/prices", "{\"first\": 1}");
    first.Headers.emplace_back("X-Trace", "first");
    ASSERT_TRUE(SendHttpRequest(first).Received);

    HttpAnswer answer = SendHttpRequest(Request("GET", "/exch/v4/orders"));

    ASSERT_TRUE(answer.Received) << answer.Error;
    json wire = sandbox_->LastRequest();
    EXPECT_EQ(wire.at("method"), "GET");
    EXPECT_EQ(wire.at("body"), "");
    EXPECT_EQ(RecordedHeader(wire, "X-Trace"), std::nullopt);
    EXPECT_EQ(RecordedHeader(wire, "Content-Type"), std::nullopt);
    EXPECT_EQ(RecordedHeader(wire, "Content-Length"), std::nullopt);
}

TEST_F(HttpClientTest, MethodIsSentInUpperCaseWithTheBodyAsGiven)
{
    struct Case {
        const char* Given;
        const char* OnTheWire;
    };
    // Each case sends a body, GET included. Giving libcurl a body normally turns the request into
    // a POST, so "get" arriving as GET with its body intact shows that the method is set
    // independently of the body.
    for (const Case& c : {Case{"get", "GET"}, Case{"Post", "POST"}, Case{"delete", "DELETE"}}) {
        SCOPED_TRACE(c.Given);
        HttpAnswer answer = SendHttpRequest(Request(c.Given, "/exch/v4/orders", StoreReference));

        ASSERT_TRUE(answer.Received) << answer.Error;
        json wire = sandbox_->LastRequest();
        EXPECT_EQ(wire.at("method"), c.OnTheWire);
        EXPECT_EQ(wire.at("body"), StoreReference);
        EXPECT_EQ(RecordedHeader(wire, "Content-Type"), "application/json");
    }
}

TEST_F(HttpClientTest, LargeBodyArrivesWhole)
{
    // Three MiB, far more than one socket write or one read buffer holds, so the body has to be
    // sent and received in many pieces.
    std::string body(3 * 1024 * 1024, 'x');
    // Marks every 7919th byte with a letter that depends on its position: index 0 becomes 'a',
    // index 7919 becomes 'p' (7919 % 26 is 15). With a body of nothing but 'x', pieces that were
    // swapped or repeated could go unnoticed.
    for (std::size_t index = 0; index < body.size(); index += 7919) {
        body[index] = static_cast<char>('a' + index % 26);
    }

    HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/prices", body));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 400);  // not JSON, yet read to its end
    EXPECT_EQ(sandbox_->LastRequest().at("body"), body);
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed)
{
    // The Location names another path of the same sandbox, one that could really be fetched. A
    // client that followed it would leave two requests on the count and "/exch/v4/stores" as the
    // last path.
    sandbox_->InjectFault({{"path", "/exch/v4/prices"},
                           {"status", 302},
                           {"headers", {{"Location", sandbox_->MarketplaceUrl("/exch/v4/stores")}}}});
    const std::size_t before = RequestCount();

    HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/prices", "{}"));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 302);
    EXPECT_EQ(answer.ReasonPhrase, "Found");
    EXPECT_EQ(RequestCount(), before + 1);
    EXPECT_EQ(sandbox_->LastRequest().at("path"), "/exch/v4/prices");
}

TEST_F(HttpClientTest, CookieOfOneAnswerIsNotSentWithTheNext)
{
    // The second request goes to the same host and path from the same thread, the conditions under
    // which a client that keeps cookies would send "session=1" back.
    sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"status", 200}, {"headers", {{"Set-Cookie", "session=1"}}}});
    ASSERT_TRUE(SendHttpRequest(Request("POST", "/exch/v4/prices", "{}")).Received);

    ASSERT_TRUE(SendHttpRequest(Request("POST", "/exch/v4/prices", "{}")).Received);

    EXPECT_EQ(RecordedHeader(sandbox_->LastRequest(), "Cookie"), std::nullopt);
}

// Clears every proxy variable for the lifetime of the object, and restores them after.
class NoProxyEnvironment {
public:
    // Saves each value before unsetting the name, because the pointer from getenv may not be used
    // once the variable is changed; the strings in saved_ are copies. A variable that was set but
    // empty is saved too, and so comes back as empty rather than unset.
    NoProxyEnvironment()
    {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) {
                saved_.emplace_back(name, value);
            }
            unsetenv(name);
        }
    }
    // Unsets all the names first, so that variables a test set meanwhile vanish even if they did
    // not exist before; only then are the saved ones put back, with the last argument 1 to
    // overwrite.
    ~NoProxyEnvironment()
    {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A copy would put the same values back a second time, at the end of its own life, and could
    // undo what a test had set since.
    NoProxyEnvironment(const NoProxyEnvironment&) = delete;
    NoProxyEnvironment& operator=(const NoProxyEnvironment&) = delete;

private:
    // Both spellings are listed because environment names are case-sensitive. A name missing here
    // would let the developer's or build machine's own proxy settings decide the outcome of a
    // test.
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyChoiceTest, TheSettingWinsThenTheSchemesVariableUnlessNoProxyExemptsTheHost)
{
    const struct {
        const char* Name;
        std::vector<std::pair<const char*, const char*>> Environment;
        const char* Url;
        // Three states: nullopt leaves the choice to the environment, an empty string means no
        // proxy whatever the environment says, and other text is the proxy to use.
        std::optional<std::string> Setting;
        std::string Proxy;
        // The variable that settled the matter: the proxy's own, or the no_proxy spelling that
        // exempted the host. It is empty when a setting decided or nothing was set.
        std::string Variable;
    } cases[] = {
        {"nothing set", {}, "https://market.example", std::nullopt, "", ""},
        {"https_proxy for https", {{"https_proxy", "http://proxy:3128"}}, "https://market.example", std::nullopt,
         "http://proxy:3128", "https_proxy"},
        {"upper case too", {{"HTTPS_PROXY", "proxy:3128"}}, "https://market.example", std::nullopt,
         "http://proxy:3128", "HTTPS_PROXY"},
        {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}},
         "https://market.example", std::nullopt, "http://low:1", "https_proxy"},
        {"an empty variable is not set", {{"https_proxy", " "}, {"HTTPS_PROXY", "http://up:2"}},
         "https://market.example", std::nullopt, "http://up:2", "HTTPS_PROXY"},
        {"http_proxy for http", {{"http_proxy", "http://plain:8080"}, {"https_proxy", "http://secure:3128"}},
         "http://market.example", std::nullopt, "http://plain:8080", "http_proxy"},
        {"HTTP_PROXY for http", {{"HTTP_PROXY", "http://plain:8080"}}, "http://market.example", std::nullopt,
         "http://plain:8080", "HTTP_PROXY"},
        {"http_proxy not for https", {{"http_proxy", "http://plain:8080"}}, "https://market.example", std::nullopt,
         "", ""},
        {"all_proxy is not read", {{"all_proxy", "http://all:1"}}, "https://market.example", std::nullopt, "", ""},
        {"no_proxy names the host", {{"https_proxy", "http://p:1"}, {"no_proxy", "other.example, market.example"}},
         "https://market.example/api", std::nullopt, "", "no_proxy"},
        {"no_proxy names a domain above it", {{"https_proxy", "http://p:1"}, {"NO_PROXY", ".example"}},
         "https://api.market.example:8443", std::nullopt, "", "NO_PROXY"},
        {"a domain with *.", {{"https_proxy", "http://p:1"}, {"no_proxy", "*.market.example"}},
         "https://api.market.example", std::nullopt, "", "no_proxy"},
        {"only at a dot", {{"https_proxy", "http://p:1"}, {"no_proxy", "ket.example"}}, "https://market.example",
         std::nullopt, "http://p:1", "https_proxy"},
        {"any case", {{"https_proxy", "http://p:1"}, {"no_proxy", "MARKET.Example"}}, "https://market.EXAMPLE",
         std::nullopt, "", "no_proxy"},
        {"an entry's port is ignored", {{"https_proxy", "http://p:1"}, {"no_proxy", "market.example:443"}},
         "https://market.example", std::nullopt, "", "no_proxy"},
        {"star exempts all", {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https://market.example",
         std::nullopt, "", "no_proxy"},
        {"an address", {{"http_proxy", "http://p:1"}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3:8080",
         std::nullopt, "", "no_proxy"},
        {"an address is no domain", {{"http_proxy", "http://p:1"}, {"no_proxy", "2.3"}}, "http://10.1.2.3:8080",
         std::nullopt, "http://p:1", "http_proxy"},
        {"an address range", {{"http_proxy", "http://p:1"}, {"no_proxy", "192.168.0.0/16"}},
         "http://192.168.7.9", std::nullopt, "", "no_proxy"},
        {"outside the range", {{"http_proxy", "http://p:1"}, {"no_proxy", "192.168.0.0/16"}},
         "http://192.169.7.9", std::nullopt, "http://p:1", "http_proxy"},
        {"an IPv6 range", {{"http_proxy", "http://p:1"}, {"no_proxy", "fd00::/8"}}, "http://[fd12::1]:8080",
         std::nullopt, "", "no_proxy"},
        {"the user's part is not the host", {{"https_proxy", "http://p:1"}, {"no_proxy", "market.example"}},
         "https://market.example@elsewhere.example", std::nullopt, "http://p:1", "https_proxy"},
        {"the setting wins", {{"https_proxy", "http://env:1"}}, "https://market.example",
         std::string("http://u:pw@office:3128"), "http://u:pw@office:3128", ""},
        {"the setting wins over no_proxy", {{"no_proxy", "*"}}, "https://market.example",
         std::string("office:3128"), "http://office:3128", ""},
        {"an empty setting: no proxy", {{"https_proxy", "http://env:1"}}, "https://market.example", std::string(""),
         "", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // Has to be constructed before the case's variables are set, or it would clear them. Being
        // local to the loop body, it also removes them before the next case starts.
        NoProxyEnvironment clean;
        for (const auto& [name, value] : testCase.Environment) {
            setenv(name, value, 1);
        }

        const ProxyChoice choice = ChooseProxy(testCase.Url, testCase.Setting);

        EXPECT_EQ(choice.Proxy, testCase.Proxy);
        EXPECT_EQ(choice.Variable, testCase.Variable);
        // True for the empty setting as well: choosing no proxy is still a choice made by the
        // setting, and the empty Proxy alone could not tell it from an environment without one.
        EXPECT_EQ(choice.FromSetting, testCase.Setting.has_value());
    }
}

TEST_F(HttpClientTest, DroppedConnectionIsATransportFailureInCurlsWords)
{
    // The sandbox closes the connection without a byte of answer, so there is no status line to
    // report: StatusCode stays 0 and Error carries libcurl's own text.
    sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"drop", true}});

    HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/prices", "{}"));

    EXPECT_FALSE(answer.Received);
    EXPECT_EQ(answer.StatusCode, 0);
    EXPECT_EQ(answer.Error, "Empty reply from server");
    EXPECT_TRUE(answer.MayPassLater);
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOutAfterTheReadLimit)
{
    // The sandbox would wait ten minutes, so the answer can not win against the one-second limit
    // set below. The expected message names that limit, so it changes along with ReadTimeout.
    sandbox_->InjectFault({{"path", "/exch/v4/orders"}, {"delay_ms", 600000}});
    HttpRequest request = Request("POST", "/exch/v4/orders", "{}");
    request.ReadTimeout = std::chrono::seconds(1);

    HttpAnswer answer = SendHttpRequest(request);

    EXPECT_FALSE(answer.Received);
    EXPECT_EQ(answer.Error, "Operation timed out: no data from the server for 1 seconds");
    EXPECT_TRUE(answer.MayPassLater);
}

TEST_F(HttpClientTest, RetryAfterIsReadAsSecondsOrAsAnHttpDate)
{
    // An HTTP date five seconds ahead, in the form servers write.
    char date[64];
    // Taken once, before the cases run, so by the time the date case is reached some of the five
    // seconds may have passed. That is why it accepts 3 to 5 and not exactly 5.
    const std::time_t ahead = std::time(nullptr) + 5;
    std::tm utc{};
    // HTTP dates are given in GMT, so the time is broken down as UTC; local time under a "GMT"
    // label would be off by the zone's offset. The day and month names come out in English in the
    // C locale.
    gmtime_r(&ahead, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const struct {
        const char* Name;
        std::optional<std::string> Header;
        // Least and Most bound the expected seconds and are either both set or both empty; empty
        // means that RetryAfter must have no value. The twenty nines would not fit a 64-bit
        // integer and are expected as 999'999'999, and a date in the past becomes 0, not a
        // negative wait.
        std::optional<long> Least;
        std::optional<long> Most;
    } cases[] = {
        {"seconds", "7", 7, 7},
        {"zero", "0", 0, 0},
        {"more than nine digits", "99999999999999999999", 999'999'999, 999'999'999},
        {"an HTTP date", std::string(date), 3, 5},
        {"a date gone by", "Wed, 21 Oct 2015 07:28:00 GMT", 0, 0},
        {"neither", "soon", std::nullopt, std::nullopt},
        {"negative", "-5", std::nullopt, std::nullopt},
        {"no header", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        json fault = {{"path", "/exch/v4/orders"}, {"status", 503}};
        if (testCase.Header) {
            fault["headers"] = {{"Retry-After", *testCase.Header}};
        }
        sandbox_->InjectFault(fault);

        HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/orders", "{}"));

        ASSERT_TRUE(answer.Received) << answer.Error;
        EXPECT_EQ(answer.StatusCode, 503);
        // An ASSERT, not an EXPECT: it ends the test on a mismatch, so the bounds below are
        // dereferenced only when they exist.
        ASSERT_EQ(answer.RetryAfter.has_value(), testCase.Least.has_value());
        if (answer.RetryAfter) {
            EXPECT_GE(answer.RetryAfter->count(), *testCase.Least);
            EXPECT_LE(answer.RetryAfter->count(), *testCase.Most);
        }
    }
}

TEST_F(HttpClientTest, UnreachablePortIsATransportFailure)
{
    HttpRequest request = Request("GET", "/exch/v4/orders");
    // Replaces the sandbox's address with a loopback port that was just found free, so the
    // connection is refused at once and no timeout has to run out.
    request.Url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/exch/v4/orders";

    HttpAnswer answer = SendHttpRequest(request);

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("Failed to connect to 127.0.0.1"), std::string::npos) << answer.Error;
    EXPECT_TRUE(answer.MayPassLater) << "a server that is down may be back";
}

TEST_F(HttpClientTest, UrlWithoutHostIsATransportFailure)
{
    // A path with neither scheme nor host, an empty string, and a complete URL whose scheme is not
    // HTTP. All three fail because of the request itself, so unlike a refused connection they must
    // not be marked as worth another try.
    for (const char* url : {"/exch/v4/orders?mc=", "", "ftp://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        HttpRequest request = Request("GET", "/exch/v4/orders");
        request.Url = url;

        HttpAnswer answer = SendHttpRequest(request);

        EXPECT_FALSE(answer.Received);
        EXPECT_FALSE(answer.Error.empty());
        EXPECT_FALSE(answer.MayPassLater) << "a bad URL stays bad";
    }
}

TEST_F(HttpClientTest, HeaderOrMethodThatCouldInjectIsRefusedBeforeSending)
{
    struct Case {
        const char* Method;
        const char* HeaderName;
        const char* HeaderValue;
        // Text that the error has to contain, so that the message points at the offending header
        // or at the method.
        const char* ErrorNames;
    };
    // A line break inside a value would end the header and start another; a lone LF or a CR at the
    // very end is refused just the same. A blank is not allowed in a header name. The long method
    // would complete a request line of its own, and an empty method leaves none to send.
    const std::vector<Case> cases = {
        {"POST", "auth_token", "token\r\nX-Injected: 1", "auth_token"},
        {"POST", "auth_token", "token\nX-Injected: 1", "auth_token"},
        {"POST", "auth_token", "token\r", "auth_token"},
        {"POST", "auth token", "token", "auth token"},
        {"POST /other HTTP/1.0\r\n", "auth_token", "token", "method"},
        {"", "auth_token", "token", "method"},
    };
    // Compared once after all the cases: an unchanged count shows that each request was turned
    // down before it went out, not rejected by the sandbox.
    const std::size_t before = RequestCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.HeaderValue);
        HttpRequest request = Request(c.Method, "/exch/v4/prices", "{}");
        request.Headers = {{c.HeaderName, c.HeaderValue}};

        HttpAnswer answer = SendHttpRequest(request);

        EXPECT_FALSE(answer.Received);
        EXPECT_NE(answer.Error.find(c.ErrorNames), std::string::npos) << answer.Error;
        EXPECT_NE(answer.Error.find("not sent"), std::string::npos) << answer.Error;
        EXPECT_FALSE(answer.MayPassLater) << "a request refused here stays refused";
    }
    EXPECT_EQ(RequestCount(), before);
}

// Takes one connection on a loopback port, keeps the request's head as it came, and
// answers with a canned answer. For what the sandbox's HTTP library does not show as sent.
class OneRequestServer {
public:
    // The address leaves the port at 0, so bind picks a free one and getsockname reads back which.
    // The socket listens before the constructor returns, so a client may connect at once even if
    // the thread has not reached accept yet. The thread starts last because Serve uses the
    // listening socket.
    OneRequestServer() : listener_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_.Get(), 1);
        getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        worker_ = std::thread([this] { Serve(); });
    }
    // The shutdown wakes a worker still waiting in accept when no client ever came; without it the
    // join would hang. The join has to come before the members go, as destroying a running
    // std::thread ends the program and Serve still uses listener_ and head_.
    ~OneRequestServer()
    {
        shutdown(listener_.Get(), SHUT_RDWR);
        worker_.join();
    }
    OneRequestServer(const OneRequestServer&) = delete;
    OneRequestServer& operator=(const OneRequestServer&) = delete;

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The request line and headers as received; complete once the answer has come back.
    const std::string& Head() const { return head_; }

private:
    void Serve()
    {
        // After the destructor's shutdown accept fails, the descriptor is not open, and the thread
        // ends without touching head_.
        const FileDescriptor connection(accept(listener_.Get(), nullptr, nullptr));
        if (!connection.IsOpen()) {
            return;
        }
        char buffer[4096];
        // A head may arrive in several pieces, so the search runs over everything gathered so far:
        // if one read ends in "\r\n\r" and the next begins with "\n", the blank line is still
        // found. A body is not waited for.
        while (head_.find("\r\n\r\n") == std::string::npos) {
            ssize_t count = recv(connection.Get(), buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            head_.append(buffer, static_cast<std::size_t>(count));
        }
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        // MSG_NOSIGNAL turns a write to a client that has already hung up into an error return;
        // otherwise SIGPIPE would end the whole test process.
        send(connection.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    FileDescriptor listener_;
    int port_ = 0;
    // Written by the worker without a lock. It is finished before the answer is sent, so a test
    // that has received the answer reads it after the last write.
    std::string head_;
    std::thread worker_;
};

TEST(HttpClientWireTest, RequestLineAndAHeaderWithAnEmptyValueGoOutAsGiven)
{
    OneRequestServer server;
    HttpRequest request;
    request.Method = "get";
    // The escapes %7B%7D must reach the wire as they are; decoding them or escaping the percent
    // signs again would change the request line compared below.
    request.Url = server.Url("/exch/v4/orders?mc=M&data=%7B%7D");
    // libcurl reads "name:" with nothing after it as an order to leave that header out, so an
    // empty value needs its other notation, "name;", to be sent at all. The check for
    // "auth_token:" directly followed by a line end covers this.
    request.Headers = {{"auth_token", ""}};

    HttpAnswer answer = SendHttpRequest(request);

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.Body, "ok");
    EXPECT_TRUE(server.Head().starts_with("GET /exch/v4/orders?mc=M&data=%7B%7D HTTP/1.1\r\n")) << server.Head();
    EXPECT_NE(server.Head().find("\r\nauth_token:\r\n"), std::string::npos) << server.Head();
    EXPECT_NE(server.Head().find("\r\nConnection: keep-alive\r\n"), std::string::npos) << server.Head();
}

// HTTPS against a sandbox whose certificate comes from a test authority.
class HttpsClientTest : public ::testing::Test {
protected:
    // Two sets of certificates from separate test authorities: the shared sandbox uses the first,
    // and the second is issued for a host name that the loopback URLs do not use. The files must
    // exist before a sandbox is started with them.
    static void SetUpTestSuite()
    {
        folder_ = testing::MakeTemporaryFolder("korvantis-tls");
        trusted_ = testing::MakeTestCertificates(folder_ / "trusted");
        misnamed_ = testing::MakeTestCertificates(folder_ / "misnamed", "DNS:elsewhere.invalid");
        sandbox_ = std::make_unique<SandboxProcess>(testing::SecureSandboxSettings(trusted_));
    }
    static void TearDownTestSuite()
    {
        // The sandbox is stopped before the folder with its certificate files is removed.
        sandbox_.reset();
        std::filesystem::remove_all(folder_);
    }

    static HttpRequest Request(const SandboxProcess& sandbox, const std::string& caFile)
    {
        HttpRequest request;
        request.Method = "DELETE";
        request.Url = sandbox.MarketplaceUrl("/exch/v1/prices");
        request.Headers = {{"auth_token", sandbox.Settings().AuthToken}};
        request.Body = StoreReference;
        request.CaFile = caFile;
        // An empty proxy rather than none given: the machine's proxy variables are ignored, so a
        // certificate failure can come from the sandbox alone.
        request.Proxy = "";
        return request;
    }

    static std::filesystem::path folder_;
    static testing::TestCertificates trusted_;
    static testing::TestCertificates misnamed_;
    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::filesystem::path HttpsClientTest::folder_;
testing::TestCertificates HttpsClientTest::trusted_;
testing::TestCertificates HttpsClientTest::misnamed_;
std::unique_ptr<SandboxProcess> HttpsClientTest::sandbox_;

TEST_F(HttpsClientTest, CertificateOfAnUntrustedAuthorityFailsVerification)
{
    // An empty CaFile leaves the test authority out, so the chain ends at an issuer the client
    // does not know.
    HttpAnswer answer = SendHttpRequest(Request(*sandbox_, ""));

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("SSL certificate problem"), std::string::npos) << answer.Error;
    EXPECT_FALSE(answer.MayPassLater) << "an untrusted certificate stays untrusted";
}

TEST_F(HttpsClientTest, CertificateOfATrustedAuthorityIsAccepted)
{
    HttpAnswer answer = SendHttpRequest(Request(*sandbox_, trusted_.CaFile.string()));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    EXPECT_EQ(answer.ReasonPhrase, "OK");
}

TEST_F(HttpsClientTest, CertificateForAnotherHostNameFailsVerification)
{
    SandboxProcess misnamedSandbox(testing::SecureSandboxSettings(misnamed_));
    // The certificate's own authority is passed as trusted, so the chain is valid and the host
    // name is the one thing left to fail.
    HttpAnswer answer = SendHttpRequest(Request(misnamedSandbox, misnamed_.CaFile.string()));

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("127.0.0.1"), std::string::npos) << answer.Error;
    EXPECT_NE(answer.Error.find("name"), std::string::npos) << answer.Error;
}

TEST_F(HttpsClientTest, EachFailedVerificationIsToldByWhatFailed)
{
    const testing::TestCertificates expired = testing::MakeTestCertificates(folder_ / "expired", "IP:127.0.0.1", -1);
    const testing::TestCertificates selfSigned = testing::MakeSelfSignedCertificate(folder_ / "self-signed");
    SandboxProcess expiredSandbox(testing::SecureSandboxSettings(expired));
    SandboxProcess selfSignedSandbox(testing::SecureSandboxSettings(selfSigned));
    SandboxProcess misnamedSandbox(testing::SecureSandboxSettings(misnamed_));
    const struct {
        const char* Name;
        // A reference, so the sandboxes are declared before the table and outlive it.
        const SandboxProcess& Sandbox;
        std::string CaFile;
        HttpFailure Failure;
    } cases[] = {
        {"expired", expiredSandbox, expired.CaFile.string(), HttpFailure::CertificateExpired},
        {"self-signed", selfSignedSandbox, trusted_.CaFile.string(), HttpFailure::CertificateSelfSigned},
        {"an authority not trusted", *sandbox_, "", HttpFailure::CertificateUntrusted},
        {"another host's", misnamedSandbox, misnamed_.CaFile.string(), HttpFailure::CertificateMisnamed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        HttpAnswer answer = SendHttpRequest(Request(testCase.Sandbox, testCase.CaFile));

        EXPECT_FALSE(answer.Received);
        EXPECT_EQ(answer.Failure, testCase.Failure) << answer.Error;
        EXPECT_FALSE(answer.MayPassLater) << answer.Error;
    }
    // The counter-check: after a row of failures on this thread, a good certificate still passes
    // and Failure is None, so no earlier verdict or CA file stuck.
    HttpAnswer trusted = SendHttpRequest(Request(*sandbox_, trusted_.CaFile.string()));
    EXPECT_EQ(trusted.Failure, HttpFailure::None);
}

TEST_F(HttpsClientTest, FaultsWorkOverTls)
{
    // An invented reason phrase can only come back over HTTP/1.x, since HTTP/2 has none; it
    // therefore also shows that TLS did not lead to a newer protocol.
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"status", 299}, {"reason", "Secret Reason"}, {"body", "b"}});
    HttpAnswer answered = SendHttpRequest(Request(*sandbox_, trusted_.CaFile.string()));
    sandbox_->InjectFault({{"path", "/exch/v1/prices"}, {"drop", true}});
    HttpAnswer dropped = SendHttpRequest(Request(*sandbox_, trusted_.CaFile.string()));

    ASSERT_TRUE(answered.Received) << answered.Error;
    EXPECT_EQ(answered.StatusCode, 299);
    EXPECT_EQ(answered.ReasonPhrase, "Secret Reason");
    EXPECT_EQ(answered.Body, "b");
    EXPECT_FALSE(dropped.Received);
    EXPECT_FALSE(dropped.Error.empty());
}

// Requests through a proxy on loopback to a marketplace reached through it alone: the URL
// names a port nobody listens on, which the proxy maps to the sandbox's.
class ProxyClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = testing::MakeTemporaryFolder("korvantis-proxy");
        trusted_ = testing::MakeTestCertificates(folder_ / "trusted");
        misnamed_ = testing::MakeTestCertificates(folder_ / "misnamed", "DNS:elsewhere.invalid");
        plain_ = std::make_unique<SandboxProcess>();
        secure_ = std::make_unique<SandboxProcess>(testing::SecureSandboxSettings(trusted_));
        misnamedSandbox_ = std::make_unique<SandboxProcess>(testing::SecureSandboxSettings(misnamed_));
    }
    static void TearDownTestSuite()
    {
        misnamedSandbox_.reset();
        secure_.reset();
        plain_.reset();
        std::filesystem::remove_all(folder_);
    }
    void SetUp() override
    {
        // The proxy tests compare deletions and request counts of these two. The misnamed sandbox
        // is not reset, because no test reads its state.
        plain_->Reset();
        secure_->Reset();
    }

    // The DELETE of the store's prices to the sandbox at a port of its own, through nothing.
    static HttpRequest Request(const SandboxProcess& sandbox, int port)
    {
        HttpRequest request;
        request.Method = "DELETE";
        // Put together by hand so that the port can differ from the one the sandbox listens on. A
        // sandbox with a certificate file is addressed by https, one without by http.
        request.Url = (sandbox.Settings().CertificateFile.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                      std::to_string(port) + "/exch/v1/prices?mc=" + sandbox.Settings().McCode;
        request.Headers = {{"auth_token", sandbox.Settings().AuthToken}};
        request.Body = StoreReference;
        request.CaFile = sandbox.Settings().CaFile.string();
        request.Proxy = "";
        return request;
    }

    static std::filesystem::path folder_;
    static testing::TestCertificates trusted_;
    static testing::TestCertificates misnamed_;
    static std::unique_ptr<SandboxProcess> plain_;
    static std::unique_ptr<SandboxProcess> secure_;
    static std::unique_ptr<SandboxProcess> misnamedSandbox_;
};

std::filesystem::path ProxyClientTest::folder_;
testing::TestCertificates ProxyClientTest::trusted_;
testing::TestCertificates ProxyClientTest::misnamed_;
std::unique_ptr<SandboxProcess> ProxyClientTest::plain_;
std::unique_ptr<SandboxProcess> ProxyClientTest::secure_;
std::unique_ptr<SandboxProcess> ProxyClientTest::misnamedSandbox_;

TEST_F(ProxyClientTest, TheMarketplaceIsReachedThroughTheProxyFromTheSettingOrTheEnvironment)
{
    for (const SandboxProcess* sandbox : {plain_.get(), secure_.get()}) {
        const bool https = !sandbox->Settings().CertificateFile.empty();
        SCOPED_TRACE(https ? "https" : "http");
        const int hidden = testing::FreeLoopbackPort();
        // Maps the port in the URL to the sandbox's real one, so a request that succeeds must have
        // gone through the proxy.
        testing::ForwardProxy proxy({.User = {}, .Password = {}, .PortMap = {{hidden, sandbox->Port()}}});
        NoProxyEnvironment clean;
        const HttpRequest direct = Request(*sandbox, hidden);
        HttpRequest fromSetting = direct;
        fromSetting.Proxy = proxy.Url();
        HttpRequest fromEnvironment = direct;
        // No setting at all, which leaves the choice to the variables set below; the empty string
        // taken over from Request would rule a proxy out.
        fromEnvironment.Proxy = std::nullopt;

        const HttpAnswer refused = SendHttpRequest(direct);
        const HttpAnswer throughSetting = SendHttpRequest(fromSetting);
        // Read right after the request it describes, as the next one that gets through replaces
        // it.
        const json wire = sandbox->LastRequest();
        setenv(https ? "https_proxy" : "http_proxy", proxy.Url().c_str(), 1);
        const HttpAnswer throughEnvironment = SendHttpRequest(fromEnvironment);
        // The https_proxy or http_proxy variable stays set, so the exemption alone sends this
        // request to the closed port.
        setenv("no_proxy", "localhost,127.0.0.1", 1);
        const HttpAnswer exempted = SendHttpRequest(fromEnvironment);

        EXPECT_FALSE(refused.Received) << "the direct way is closed";
        ASSERT_TRUE(throughSetting.Received) << throughSetting.Error;
        EXPECT_EQ(throughSetting.StatusCode, 200);
        EXPECT_EQ(throughSetting.Proxy, proxy.Url());
        EXPECT_EQ(wire.at("version"), "HTTP/1.1");
        EXPECT_EQ(wire.at("target"), "/exch/v1/prices?mc=" + sandbox->Settings().McCode);
        EXPECT_EQ(wire.at("body"), StoreReference);
        ASSERT_TRUE(throughEnvironment.Received) << throughEnvironment.Error;
        EXPECT_EQ(throughEnvironment.StatusCode, 200);
        EXPECT_FALSE(exempted.Received) << "no_proxy sends it the direct way, which is closed";
        EXPECT_EQ(exempted.Proxy, "");
        // For https the proxy sees just a CONNECT with host and port, the rest being encrypted
        // inside the tunnel; for plain http it gets the method with the absolute URL. The sandbox
        // sees the bare path in both cases.
        const std::string expected = https ? "CONNECT 127.0.0.1:" + std::to_string(hidden) + " HTTP/1.1"
                                           : "DELETE http://127.0.0.1:" + std::to_string(hidden) +
                                                 "/exch/v1/prices?mc=" + sandbox->Settings().McCode + " HTTP/1.1";
        // Four requests were made and two took the proxy: the one with the setting and the one
        // with the variable. The deletions counted by the sandbox must agree.
        EXPECT_EQ(proxy.Requests(), std::vector<std::string>(2, expected));
        EXPECT_EQ(sandbox->State().at("stores").at("S1").at("price_deletions"), 2);
    }
}

TEST_F(ProxyClientTest, TheCertificateIsStillCheckedAgainstTheMarketplacesNameThroughTheTunnel)
{
    testing::ForwardProxy proxy;
    HttpRequest request = Request(*misnamedSandbox_, misnamedSandbox_->Port());
    request.Proxy = proxy.Url();

    const HttpAnswer answer = SendHttpRequest(request);

    EXPECT_FALSE(answer.Received);
    EXPECT_EQ(answer.Failure, HttpFailure::CertificateMisnamed) << answer.Error;
    // One recorded request means that the tunnel was asked for, so the failure arose in the TLS
    // handshake behind it and not on the way to the proxy.
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(ProxyClientTest, FailuresAtTheProxyAreToldApartAndMayPassLater)
{
    testing::ForwardProxy guarded({.User = "office", .Password = "s3cret", .PortMap = {}});
    // A DNS label holds at most 63 characters and this one has 64, and ".invalid" is reserved, so
    // the name cannot resolve on any network.
    const std::string unresolved = "http://" + std::string(64, 'p') + ".invalid:3128";
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    const struct {
        const char* Name;
        const SandboxProcess* Sandbox;
        std::string Proxy;
        // Empty keeps the URL of the sandbox. The last case names a host the proxy will not
        // connect to, so its 403 comes after the password was accepted.
        std::string Url;
        HttpFailure Failure;
        // The status the proxy itself answered with, or 0 when it was never reached. It is kept
        // apart from the marketplace's status, and Received stays false even though an HTTP answer
        // came.
        int ProxyStatus;
    } cases[] = {
        {"a proxy that takes no connection", secure_.get(), unreachable, "", HttpFailure::ProxyUnreachable, 0},
        {"a proxy whose name does not resolve", secure_.get(), unresolved, "", HttpFailure::ProxyUnresolved, 0},
        {"407 to the tunnel", secure_.get(), guarded.Url(), "", HttpFailure::ProxyAuthentication, 407},
        {"407 to a plain request", plain_.get(), guarded.Url(), "", HttpFailure::ProxyAuthentication, 407},
        {"407 to a wrong password", secure_.get(), guarded.Url("office:wrong"), "", HttpFailure::ProxyAuthentication,
         407},
        {"a tunnel refused", secure_.get(), guarded.Url("office:s3cret"), "https://marketplace.invalid/exch/v1/prices",
         HttpFailure::ProxyRefused, 403},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        HttpRequest request = Request(*testCase.Sandbox, testCase.Sandbox->Port());
        request.Proxy = testCase.Proxy;
        if (!testCase.Url.empty()) {
            request.Url = testCase.Url;
        }
        // Counted per case, on that case's own sandbox, to show that no request got past the proxy
        // to the marketplace.
        const std::size_t before = testCase.Sandbox->State().at("request_count").get<std::size_t>();

        const HttpAnswer answer = SendHttpRequest(request);

        EXPECT_FALSE(answer.Received);
        EXPECT_EQ(answer.Failure, testCase.Failure) << answer.Error;
        EXPECT_EQ(answer.ProxyStatus, testCase.ProxyStatus) << answer.Error;
        EXPECT_TRUE(answer.MayPassLater) << "the marketplace's verdict is still to come";
        EXPECT_EQ(answer.Proxy, testCase.Proxy);
        EXPECT_EQ(testCase.Sandbox->State().at("request_count").get<std::size_t>(), before);
    }
    HttpRequest admitted = Request(*secure_, secure_->Port());
    admitted.Proxy = guarded.Url("office:s3cret");
    const HttpAnswer answer = SendHttpRequest(admitted);
    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
    // The three cases that expect 407: no password for a tunnel, none for a plain request, and a
    // wrong one. The refused tunnel and the admitted request gave the right password, and the
    // first two cases went to other addresses. A silent second attempt after a 407 would raise the
    // number.
    EXPECT_EQ(guarded.AuthenticationRefusals(), 3);
}

}  // namespace
}  // namespace korvantis
