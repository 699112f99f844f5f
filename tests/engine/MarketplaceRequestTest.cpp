// One journalled request to the sandbox marketplace over loopback: what goes on the wire,
// what comes back, what the protocol row and the answer file hold.

#include "common/Helpers.h"
#include "engine/EngineText.h"
#include "engine/MarketplaceRequest.h"
#include "platform/CodePage.h"
#include "platform/ProgramFolder.h"
#include "tests/support/MarketplaceFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::EngineDatabase;
using testing::ReadFile;
using testing::RecordedHeader;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;

// Kept as literal text because the tests compare the wire body and SENDDATA with it byte for byte;
// a json object dumped again could reorder the keys or lose the blanks after the colons. It ends
// in "}]}", which lets the long-data test put blanks before the last two characters and still have
// valid JSON.
const char* kPricePart =
    "{\"store_id\": \"store-1\",\"list\": [{\"id\": \"1\",\"barcodes\": [\"4601234567890\"],\"protek\": [],"
    "\"katren\": [],\"egk\": [],\"name\": \"x\",\"price\": 10.5,\"available_count\": 2,\"series\": \"s\","
    "\"brand_name\": \"b\"}]}";

// MarketplaceTransport is a global that outlives the test object, so it is put back to its
// defaults at both ends of a test. Otherwise the one-second read timeout that one test sets would
// carry over to the tests that run after it in the same process.
class MarketplaceRequestTest : public testing::MarketplaceTest {
protected:
    MarketplaceRequestTest()
    {
        MarketplaceTransport = {};
        // An answer file left by an earlier request would otherwise pass for the one this test
        // expects. Removing a file that does not exist is no error.
        std::filesystem::remove(AnswerFile());
    }
    ~MarketplaceRequestTest() override { MarketplaceTransport = {}; }

    // Holds the body as the raw bytes that came over the wire, while the caller's answer has been
    // converted to the connection's character set.
    static std::filesystem::path AnswerFile() { return WorkFilePath("_answer"); }

    // The newest protocol row as "ENDFLAG|ENDTEXT".
    std::string LastProtocolOutcome()
    {
        return database_.Scalar("select coalesce(ENDFLAG, '<null>') || '|' || coalesce(ENDTEXT, '<null>') "
                                "from KV$PROT where ID = (select max(ID) from KV$PROT)");
    }

};

// Follows one successful request through its four traces: the caller's answer, the raw answer
// file, the protocol row, and the request as the sandbox recorded it.
TEST_F(MarketplaceRequestTest, Status200GivesTheConvertedBodyAndJournalsIt)
{
    std::string answer = "before";
    ASSERT_TRUE(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 77));
    std::string raw = ReadFile(AnswerFile());
    // The two can be equal only where the body has the same bytes in UTF-8 and in WIN1251, as
    // ASCII text does; the Cyrillic case further down shows them differ.
    EXPECT_EQ(answer, raw);
    EXPECT_NE(answer.find("\"ok\""), std::string::npos) << answer;
    // On a 200 the status line goes into the row but not into the caller's answer, hence the
    // prefix is added here.
    EXPECT_EQ(LastProtocolOutcome(), "1|ResultCode=200 (OK)\r\n" + answer);
    // CMD keeps the bare path, without the mc parameter that the wire target carries. A NULL in
    // one of the four columns would make the whole text NULL, so the comparison also proves that
    // each was filled.
    EXPECT_EQ(database_.Scalar("select METHOD || '|' || CMD || '|' || TASK_ID || '|' || SENDDATA from KV$PROT "
                               "where ID = (select max(ID) from KV$PROT)"),
              std::string("POST|/exch/v4/prices|77|") + kPricePart);

    json wire = sandbox_.LastRequest();
    EXPECT_EQ(wire["method"], "POST");
    EXPECT_EQ(wire["version"], "HTTP/1.1");
    EXPECT_EQ(wire["target"], "/exch/v4/prices?mc=" + sandbox_.Settings().McCode);
    EXPECT_EQ(wire["body"], kPricePart);
    EXPECT_EQ(RecordedHeader(wire, "auth_token"), sandbox_.Settings().AuthToken);
    EXPECT_EQ(RecordedHeader(wire, "Content-Type"), "application/json");
    EXPECT_EQ(RecordedHeader(wire, "Connection"), "keep-alive");
    EXPECT_EQ(sandbox_.State()["stores"]["store-1"]["prices"].size(), 1u);
}

// Success is the return value, Answer the converted text given to the caller, RawAnswer the bytes
// in the file. The row's text is the status line followed by Answer, and for a status other than
// 200 Answer itself starts with the status line. So a 201 with "made" is journalled with
// "ResultCode=201 (Created)" twice.
struct AnswerCase {
    const char* Name;
    json Fault;
    bool Success;
    std::string Answer;
    std::string Outcome;
    std::string RawAnswer;
};

TEST_F(MarketplaceRequestTest, AnswersOfEveryKindAreReportedAsTheyCame)
{
    // The bytes C0 FF 41 are not valid UTF-8: the conversion gives an empty answer, yet the
    // request still counts as a success and the file keeps the three bytes. Their literal is split
    // before "A" because A is a hex digit and would be read as part of the escape \xFF. The
    // redirect case proves that a Location header is not acted on, even when it points to a path
    // the sandbox serves.
    const AnswerCase cases[] = {
        {"201 with a body", {{"status", 201}, {"reason", "Created"}, {"body", "made"}}, false,
         "ResultCode=201 (Created)\r\nmade", "-1|ResultCode=201 (Created)\r\nResultCode=201 (Created)\r\nmade", "made"},
        {"200 with an empty body", {{"status", 200}, {"reason", "OK"}, {"body", ""}}, true, "",
         "1|ResultCode=200 (OK)\r\n", ""},
        {"200 with Cyrillic text", {{"status", 200}, {"body", "Принято"}}, true, Win1251("Принято"),
         "1|ResultCode=200 (OK)\r\n" + Win1251("Принято"), "Принято"},
        {"200 with a body that is not UTF-8", {{"status", 200}, {"body_hex", "C0FF41"}}, true, "",
         "1|ResultCode=200 (OK)\r\n", "\xC0\xFF" "A"},
        {"302 is not followed",
         {{"status", 302}, {"reason", "Found"}, {"headers", {{"Location", "/exch/v4/prices"}}}, {"body", "moved"}},
         false, "ResultCode=302 (Found)\r\nmoved", "-1|ResultCode=302 (Found)\r\nResultCode=302 (Found)\r\nmoved",
         "moved"},
        {"500 over HTTP/1.0", {{"status", 500}, {"reason", "Server Error"}, {"http_version", "HTTP/1.0"}}, false,
         "ResultCode=500 (Server Error)\r\n",
         "-1|ResultCode=500 (Server Error)\r\nResultCode=500 (Server Error)\r\n", ""},
    };
    for (const auto& testCase : cases) {
        json fault = testCase.Fault;
        // The path limits the fault to this request. A fault without "once" set to false is used
        // up by one request, so each case injects its own.
        fault["path"] = "/exch/v4/prices";
        sandbox_.InjectFault(fault);
        // The marker shows that the answer is replaced and not merely left alone: with an empty
        // body it has to become empty.
        std::string answer = "before";
        EXPECT_EQ(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 0), testCase.Success)
            << testCase.Name;
        EXPECT_EQ(answer, testCase.Answer) << testCase.Name;
        EXPECT_EQ(LastProtocolOutcome(), testCase.Outcome) << testCase.Name;
        // The file is not removed between the cases, so this also shows that a request replaces
        // its content: "made" from the first case must be gone when the second expects an empty
        // file.
        EXPECT_EQ(ReadFile(AnswerFile()), testCase.RawAnswer) << testCase.Name;
    }
}

TEST_F(MarketplaceRequestTest, NoAnswerLeavesTheAnswerUntouchedAndJournalsTheReason)
{
    // Shorter than the 3000 ms delay of the slow case, so the client gives up first, and the test
    // does not have to wait for a default timeout.
    MarketplaceTransport.ReadTimeout = std::chrono::seconds(1);
    // ReasonPart leaves out the first letter of a word so that "Connect" and "connect" both match.
    // An empty ReasonPart is found at position 0 of every text, so for those cases only the check
    // for a reason that is not empty has weight.
    struct NoAnswerCase {
        const char* Name;
        std::function<void()> Arrange;
        const char* ReasonPart;
    };
    const NoAnswerCase cases[] = {
        {"unreachable port", [] { ExchangeSettings.BaseUrl = "http://127.0.0.1:1"; }, "onnect"},
        {"dropped connection", [this] { sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"drop", true}}); }, ""},
        {"no answer in time", [this] { sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"delay_ms", 3000}}); },
         "imed out"},
        {"settings never read", [] { ExchangeSettings = {}; }, ""},
        {"a line break in the auth token", [] { ExchangeSettings.AuthToken = "token\r\nX-Injected: 1"; },
         "KORVANTIS_AUTH_TOKEN"},
    };
    for (const auto& testCase : cases) {
        // Some cases overwrite the settings, one clears them altogether; they are built anew
        // before Arrange runs, or a case would inherit the damage of the one before.
        ExchangeSettings = {sandbox_.BaseUrl(), sandbox_.Settings().McCode, sandbox_.Settings().AuthToken, 0};
        std::filesystem::remove(AnswerFile());
        testCase.Arrange();
        std::string answer = "before";
        EXPECT_FALSE(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 0)) << testCase.Name;
        EXPECT_EQ(answer, "before") << testCase.Name;
        std::string outcome = LastProtocolOutcome();
        // The flag -2 stands for no usable answer at all, while -1 marks an answer with a status
        // other than 200.
        EXPECT_TRUE(outcome.starts_with("-2|")) << testCase.Name << ": " << outcome;
        // "-2|" alone is three characters long, so anything longer contains a reason.
        EXPECT_GT(outcome.size(), 3u) << testCase.Name << ": the reason is empty";
        EXPECT_NE(outcome.find(testCase.ReasonPart), std::string::npos) << testCase.Name << ": " << outcome;
        EXPECT_FALSE(std::filesystem::exists(AnswerFile())) << testCase.Name;
    }
}

// A lone line feed is enough for the token to be refused, where the case above uses CR and LF. The
// equal request counts show that the refusal comes before anything is sent.
TEST_F(MarketplaceRequestTest, AnInjectedHeaderNeverReachesTheWire)
{
    int before = sandbox_.State()["request_count"];
    ExchangeSettings.AuthToken = "token\nX-Injected: 1";
    std::string answer;
    EXPECT_FALSE(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 0));
    EXPECT_EQ(sandbox_.State()["request_count"], before);
}

TEST_F(MarketplaceRequestTest, GetDataIsPercentEncodedIntoTheUrl)
{
    // Chosen for its characters: the encoding covers even "_" and "~", which URLs may carry as
    // they are, and a blank becomes %20, not "+". So a_b:c~d arrives as a%5Fb%3Ac%7Ed.
    std::string storeRef = "{\"store_id\": \"a_b:c~d\"}";
    std::string answer;
    MarketplaceRequest("GET", "/exch/v4/orders", storeRef, answer, 0);
    json wire = sandbox_.LastRequest();
    EXPECT_EQ(wire["method"], "GET");
    EXPECT_EQ(wire["target"], "/exch/v4/orders?mc=" + sandbox_.Settings().McCode +
                                  "&data=%7B%22store%5Fid%22%3A%20%22a%5Fb%3Ac%7Ed%22%7D");
    EXPECT_EQ(wire["body"], "");
    EXPECT_FALSE(RecordedHeader(wire, "Content-Type").has_value());
    // The journal keeps the data as the caller gave it, before the encoding.
    EXPECT_EQ(database_.Scalar("select SENDDATA from KV$PROT where ID = (select max(ID) from KV$PROT)"), storeRef);
}

// The comparison with "GET" is case-sensitive when the place for the data is chosen. With "get"
// the data travels as a body and the URL has no data parameter, although the method on the wire is
// still GET.
TEST_F(MarketplaceRequestTest, OnlyGetInCapitalsTakesTheGetForm)
{
    std::string answer;
    MarketplaceRequest("get", "/exch/v4/orders", "{\"store_id\": \"s\"}", answer, 0);
    json wire = sandbox_.LastRequest();
    EXPECT_EQ(wire["method"], "GET");
    EXPECT_EQ(wire["target"], "/exch/v4/orders?mc=" + sandbox_.Settings().McCode);
    EXPECT_EQ(wire["body"], "{\"store_id\": \"s\"}");
}

TEST_F(MarketplaceRequestTest, EmptyDataSendsNoBody)
{
    std::string answer;
    MarketplaceRequest("DELETE", "/exch/v1/prices", "", answer, 0);
    json wire = sandbox_.LastRequest();
    EXPECT_EQ(wire["method"], "DELETE");
    EXPECT_EQ(wire["body"], "");
    EXPECT_FALSE(RecordedHeader(wire, "Content-Type").has_value());
    auto length = RecordedHeader(wire, "Content-Length");
    // Both forms tell the server that there is no body, so the test accepts either.
    EXPECT_TRUE(!length.has_value() || *length == "0");
}

TEST_F(MarketplaceRequestTest, LongDataIsSentWholeAndJournalledCut)
{
    std::string longPart = std::string(kPricePart);
    // The blanks go between the last "}" and "]", where JSON allows white space, so the sandbox
    // still accepts the list. They take the text well past the 1024 characters that SENDDATA
    // keeps.
    longPart.insert(longPart.size() - 2, std::string(3000, ' '));
    std::string answer;
    EXPECT_TRUE(MarketplaceRequest("POST", "/exch/v4/prices", longPart, answer, 0));
    EXPECT_EQ(sandbox_.LastRequest()["body"], longPart);
    EXPECT_EQ(database_.Scalar("select SENDDATA from KV$PROT where ID = (select max(ID) from KV$PROT)"),
              longPart.substr(0, 1024));
}

TEST_F(MarketplaceRequestTest, ALongAnswerIsHandedBackWholeAndJournalledCutAtACharacter)
{
    // 70 000 characters of two bytes each in UTF-8, one in WIN1251.
    std::string body;
    for (int character = 0; character < 70000; ++character) {
        body += "ж";
    }
    // The cut is made at 65536 characters, whatever the character set, but the notice counts
    // bytes. 70000 - 65536 leaves 4464 characters: 4464 bytes in WIN1251 and 8928 in UTF-8.
    const struct {
        const char* CharacterSet;
        std::size_t AnswerBytes;
        std::size_t LeftOut;
    } cases[] = {{"WIN1251", 70000, 70000 - 65536}, {"UTF8", 140000, (70000 - 65536) * 2}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.CharacterSet);
        // The character set of the connection decides how the answer is converted.
        // MarketplaceRequest gets no connection as an argument, so the EngineDatabase below has to
        // exist before the call and stay alive during it.
        auto connection = database_.Connection(testCase.CharacterSet);
        EngineDatabase engine(*connection);
        sandbox_.InjectFault({{"path", "/exch/v4/prices"}, {"status", 200}, {"body", body}});
        std::string answer;
        ASSERT_TRUE(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 0));
        EXPECT_EQ(answer.size(), testCase.AnswerBytes) << "the caller gets the whole answer";
        const std::string leftOut = "\r\n... (" + std::to_string(testCase.LeftOut) + " more bytes left out)";
        // char_length counts characters, so the total is the same for both sets: 21 for the status
        // line, 65536 of the answer and 32 for the notice, 65589 in all. The status line is not
        // taken out of the answer's share.
        EXPECT_EQ(database_.Scalar("select char_length(ENDTEXT) from KV$PROT where ID = (select max(ID) from KV$PROT)"),
                  std::to_string(std::string("ResultCode=200 (OK)\r\n").size() + 65536 + leftOut.size()));
        // A cut through the middle of a two-byte character would leave a broken last letter in
        // front of the notice.
        EXPECT_TRUE(LastProtocolOutcome().ends_with(Win1251("жж") + leftOut));
    }
}

// The limit is 200 characters inclusive: a value of exactly 200 is quoted whole, and a longer one
// is cut there and followed by its full length, so a huge value cannot flood a message.
TEST(QuotedValue, QuotesAValueWholeOrItsStartWithItsLength)
{
    EXPECT_EQ(QuotedValue("abc"), "'abc'");
    EXPECT_EQ(QuotedValue(std::string(200, 'x')), "'" + std::string(200, 'x') + "'");
    EXPECT_EQ(QuotedValue(std::string(60'000'000, 'x')), "'" + std::string(200, 'x') + "...' (60000000 bytes in all)");
}

TEST_F(MarketplaceRequestTest, TheMcCodeCannotChangeTheRequest)
{
    // Unescaped, "&" would start a second data parameter and "#" would end the query. Encoded,
    // they stay part of the code, which the sandbox does not know and answers with 401.
    ExchangeSettings.McCode = "a&data=x#y";
    std::string answer;
    EXPECT_FALSE(MarketplaceRequest("GET", "/exch/v4/orders", "d", answer, 0));
    EXPECT_EQ(sandbox_.LastRequest()["target"], "/exch/v4/orders?mc=a%26data%3Dx%23y&data=d");
    EXPECT_TRUE(answer.starts_with("ResultCode=401 (")) << answer;
}

TEST_F(MarketplaceRequestTest, AProtocolRowThatCannotBeOpenedIsRaised)
{
    // Without the table the row cannot be written. The row is opened before the request goes out,
    // so the error leaves the request count and the caller's answer unchanged, and it is thrown
    // rather than returned as false.
    database_.Execute("drop table KV$PROT");
    std::string answer = "before";
    int before = sandbox_.State()["request_count"];
    EXPECT_THROW(MarketplaceRequest("POST", "/exch/v4/prices", kPricePart, answer, 0), DatabaseError);
    EXPECT_EQ(answer, "before");
    EXPECT_EQ(sandbox_.State()["request_count"], before);
}

// Built without the fixture because it needs a sandbox that speaks HTTPS; it therefore makes its
// own database and connection and resets the globals itself at the end.
TEST(MarketplaceHttps, TheCertificateIsVerifiedAgainstTheTrustedAuthorities)
{
    std::filesystem::path folder = testing::MakeTemporaryFolder("korvantis-tls");
    testing::TestCertificates certificates = testing::MakeTestCertificates(folder);
    const testing::SandboxSettings settings = testing::SecureSandboxSettings(certificates);
    SandboxProcess sandbox(settings);
    TestDatabase database;
    auto connection = database.Connection();
    EngineDatabase engine(*connection);
    ExchangeSettings = {sandbox.BaseUrl(), settings.McCode, settings.AuthToken, 0};
    ASSERT_TRUE(ExchangeSettings.BaseUrl.starts_with("https://"));

    std::string answer = "before";
    // With no CaFile the authority made for this test is unknown, so the first request must fail.
    // The second differs in CaFile alone, which pins the failure on the verification.
    MarketplaceTransport = {};
    EXPECT_FALSE(MarketplaceRequest("DELETE", "/exch/v1/prices", "{\"store_id\": \"s\"}", answer, 0));
    EXPECT_EQ(answer, "before");
    std::string outcome =
        database.Scalar("select ENDFLAG || '|' || ENDTEXT from KV$PROT where ID = (select max(ID) from KV$PROT)");
    EXPECT_TRUE(outcome.starts_with("-2|")) << outcome;
    EXPECT_NE(outcome.find("certificate"), std::string::npos) << outcome;

    MarketplaceTransport.CaFile = certificates.CaFile.string();
    EXPECT_TRUE(MarketplaceRequest("DELETE", "/exch/v1/prices", "{\"store_id\": \"s\"}", answer, 0)) << answer;

    ExchangeSettings = {};
    MarketplaceTransport = {};
    std::filesystem::remove_all(folder);
}

// An expired certificate is not a missing authority: each failed verification is journalled
// with what to do about it, in the words CHECK gives.
TEST(MarketplaceHttps, AFailedVerificationIsJournalledWithWhatToDoAboutIt)
{
    const std::filesystem::path folder = testing::MakeTemporaryFolder("korvantis-tls");
    const testing::TestCertificates trusted = testing::MakeTestCertificates(folder / "trusted");
    // Its own authority is trusted in the case below, so the lapsed validity is the only thing
    // left to object to.
    const testing::TestCertificates expired = testing::MakeTestCertificates(folder / "expired", "IP:127.0.0.1", -1);
    const testing::TestCertificates selfSigned = testing::MakeSelfSignedCertificate(folder / "self-signed");
    SandboxProcess expiredSandbox(testing::SecureSandboxSettings(expired));
    SandboxProcess selfSignedSandbox(testing::SecureSandboxSettings(selfSigned));
    SandboxProcess untrustedSandbox(testing::SecureSandboxSettings(trusted));
    TestDatabase database;
    auto connection = database.Connection();
    EngineDatabase engine(*connection);
    const struct {
        const char* Name;
        const SandboxProcess& Sandbox;
        std::string CaFile;
        const char* Said;
        const char* Advice;
    } cases[] = {
        {"expired", expiredSandbox, expired.CaFile.string(), "certificate has expired",
         "To do: check this machine's clock (timedatectl); if it is right, tell the marketplace that its certificate "
         "has expired"},
        {"self-signed", selfSignedSandbox, trusted.CaFile.string(), "self-signed",
         "To do: tell the marketplace that it presents a self-signed certificate"},
        {"untrusted", untrustedSandbox, "", "unable to get local issuer certificate",
         "install the package ca-certificates"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // The sandbox does not get to check the code and the token, since the handshake fails
        // before a request is sent; arbitrary values will do.
        ExchangeSettings = {testCase.Sandbox.BaseUrl(), "test-mc", "test-token", 0};
        MarketplaceTransport = {};
        MarketplaceTransport.CaFile = testCase.CaFile;
        std::string answer = "before";

        EXPECT_FALSE(MarketplaceRequest("DELETE", "/exch/v1/prices", "{\"store_id\": \"s\"}", answer, 0));

        const std::string outcome =
            database.Scalar("select ENDFLAG || '|' || ENDTEXT from KV$PROT where ID = (select max(ID) from KV$PROT)");
        EXPECT_TRUE(outcome.starts_with("-2|SSL certificate problem: ")) << outcome;
        EXPECT_NE(outcome.find(testCase.Said), std::string::npos) << outcome;
        EXPECT_NE(outcome.find(testCase.Advice), std::string::npos) << outcome;
        // Both sides must agree: the word "clock" is missing exactly when the case is not
        // "expired". Advice to check the clock would mislead for the other two failures.
        EXPECT_EQ(outcome.find("clock") == std::string::npos, std::string(testCase.Name) != "expired") << outcome;
    }
    ExchangeSettings = {};
    MarketplaceTransport = {};
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace korvantis
