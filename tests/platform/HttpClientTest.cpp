#include "platform/HttpClient.h"

#include "platform/FileDescriptor.h"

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

// A loopback port that nobody listens on: bound once to learn a free number, then released.
// Sets an environment variable for the lifetime of the object.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentVariable()
    {
        if (previous_) {
            setenv(name_, previous_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandbox_.reset(); }
    void SetUp() override { sandbox_->Reset(); }

    static HttpRequest Request(const std::string& method, const std::string& path, std::string_view body = "")
    {
        HttpRequest request;
        request.Method = method;
        request.Url = sandbox_->MarketplaceUrl(path);
        request.Headers = {{"auth_token", sandbox_->Settings().AuthToken}};
        request.Body = body;
        return request;
    }

    static std::size_t RequestCount() { return sandbox_->State().at("request_count").get<std::size_t>(); }

    static std::unique_ptr<SandboxProcess> sandbox_;
};

std::unique_ptr<SandboxProcess> HttpClientTest::sandbox_;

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
        std::string Body;
    };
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

TEST_F(HttpClientTest, RequestGoesOutAsHttp10WithKeepAliveJsonTypeAndTheCallersHeaders)
{
    const std::string body = "{\"id\": [11,12]}";
    HttpRequest request = Request("POST", "/exch/v4/orders/exported", body);
    request.Headers.emplace_back("X-Trace", "value with blanks");

    HttpAnswer answer = SendHttpRequest(request);

    ASSERT_TRUE(answer.Received) << answer.Error;
    json wire = sandbox_->LastRequest();
    EXPECT_EQ(wire.at("method"), "POST");
    EXPECT_EQ(wire.at("version"), "HTTP/1.0");
    EXPECT_EQ(wire.at("target"), "/exch/v4/orders/exported?mc=" + sandbox_->Settings().McCode);
    EXPECT_EQ(wire.at("body"), body);
    EXPECT_EQ(RecordedHeader(wire, "Connection"), "keep-alive");
    EXPECT_EQ(RecordedHeader(wire, "Content-Type"), "application/json");
    EXPECT_EQ(RecordedHeader(wire, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(RecordedHeader(wire, "auth_token"), sandbox_->Settings().AuthToken);
    EXPECT_EQ(RecordedHeader(wire, "X-Trace"), "value with blanks");
    EXPECT_EQ(RecordedHeader(wire, "Expect"), std::nullopt);
    EXPECT_EQ(RecordedHeader(wire, "Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, EmptyDataSendsNoBodyAndNoContentType)
{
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
    std::string body(3 * 1024 * 1024, 'x');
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
    sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"status", 200}, {"headers", {{"Set-Cookie", "session=1"}}}});
    ASSERT_TRUE(SendHttpRequest(Request("POST", "/exch/v4/prices", "{}")).Received);

    ASSERT_TRUE(SendHttpRequest(Request("POST", "/exch/v4/prices", "{}")).Received);

    EXPECT_EQ(RecordedHeader(sandbox_->LastRequest(), "Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored)
{
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
    EnvironmentVariable http("http_proxy", deadProxy);
    EnvironmentVariable https("HTTPS_PROXY", deadProxy);
    EnvironmentVariable all("ALL_PROXY", deadProxy);

    HttpAnswer answer = SendHttpRequest(Request("DELETE", "/exch/v1/prices", StoreReference));

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.StatusCode, 200);
}

TEST_F(HttpClientTest, DroppedConnectionIsATransportFailureInCurlsWords)
{
    sandbox_->InjectFault({{"path", "/exch/v4/prices"}, {"drop", true}});

    HttpAnswer answer = SendHttpRequest(Request("POST", "/exch/v4/prices", "{}"));

    EXPECT_FALSE(answer.Received);
    EXPECT_EQ(answer.StatusCode, 0);
    EXPECT_EQ(answer.Error, "Empty reply from server");
    EXPECT_TRUE(answer.MayPassLater);
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOutAfterTheReadLimit)
{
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
    const std::time_t ahead = std::time(nullptr) + 5;
    std::tm utc{};
    gmtime_r(&ahead, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const struct {
        const char* Name;
        std::optional<std::string> Header;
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
    request.Url = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/exch/v4/orders";

    HttpAnswer answer = SendHttpRequest(request);

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("Failed to connect to 127.0.0.1"), std::string::npos) << answer.Error;
    EXPECT_TRUE(answer.MayPassLater) << "a server that is down may be back";
}

TEST_F(HttpClientTest, UrlWithoutHostIsATransportFailure)
{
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
        const char* ErrorNames;
    };
    const std::vector<Case> cases = {
        {"POST", "auth_token", "token\r\nX-Injected: 1", "auth_token"},
        {"POST", "auth_token", "token\nX-Injected: 1", "auth_token"},
        {"POST", "auth_token", "token\r", "auth_token"},
        {"POST", "auth token", "token", "auth token"},
        {"POST /other HTTP/1.0\r\n", "auth_token", "token", "method"},
        {"", "auth_token", "token", "method"},
    };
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
        const FileDescriptor connection(accept(listener_.Get(), nullptr, nullptr));
        if (!connection.IsOpen()) {
            return;
        }
        char buffer[4096];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            ssize_t count = recv(connection.Get(), buffer, sizeof buffer, 0);
            if (count <= 0) {
                break;
            }
            head_.append(buffer, static_cast<std::size_t>(count));
        }
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        send(connection.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    FileDescriptor listener_;
    int port_ = 0;
    std::string head_;
    std::thread worker_;
};

TEST(HttpClientWireTest, RequestLineAndAHeaderWithAnEmptyValueGoOutAsGiven)
{
    OneRequestServer server;
    HttpRequest request;
    request.Method = "get";
    request.Url = server.Url("/exch/v4/orders?mc=M&data=%7B%7D");
    request.Headers = {{"auth_token", ""}};

    HttpAnswer answer = SendHttpRequest(request);

    ASSERT_TRUE(answer.Received) << answer.Error;
    EXPECT_EQ(answer.Body, "ok");
    EXPECT_TRUE(server.Head().starts_with("GET /exch/v4/orders?mc=M&data=%7B%7D HTTP/1.0\r\n")) << server.Head();
    EXPECT_NE(server.Head().find("\r\nauth_token:\r\n"), std::string::npos) << server.Head();
    EXPECT_NE(server.Head().find("\r\nConnection: keep-alive\r\n"), std::string::npos) << server.Head();
}

// HTTPS against a sandbox whose certificate comes from a test authority.
class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = testing::MakeTemporaryFolder("korvantis-tls");
        trusted_ = testing::MakeTestCertificates(folder_ / "trusted");
        misnamed_ = testing::MakeTestCertificates(folder_ / "misnamed", "DNS:elsewhere.invalid");
        sandbox_ = std::make_unique<SandboxProcess>(testing::OverTls(trusted_));
    }
    static void TearDownTestSuite()
    {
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
    SandboxProcess misnamedSandbox(testing::OverTls(misnamed_));
    HttpAnswer answer = SendHttpRequest(Request(misnamedSandbox, misnamed_.CaFile.string()));

    EXPECT_FALSE(answer.Received);
    EXPECT_NE(answer.Error.find("127.0.0.1"), std::string::npos) << answer.Error;
    EXPECT_NE(answer.Error.find("name"), std::string::npos) << answer.Error;
}

TEST_F(HttpsClientTest, FaultsWorkOverTls)
{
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

}  // namespace
}  // namespace korvantis
