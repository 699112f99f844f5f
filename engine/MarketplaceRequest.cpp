#include "engine/MarketplaceRequest.h"

#include "common/Helpers.h"
#include "engine/Delivery.h"
#include "engine/EngineText.h"
#include "engine/ExchangeSettings.h"
#include "engine/Journal.h"
#include "platform/CodePage.h"
#include "platform/HttpClient.h"
#include "platform/PercentEncoding.h"
#include "platform/ProgramFolder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace korvantis {

TMarketplaceTransport MarketplaceTransport;

// Only the start of the data is journalled.
constexpr std::size_t kJournalledDataLength = 1024;

// The data's first characters in the connection's character set, as every text the database
// keeps: a character cut in two, or UTF-8 taken for another set, is refused by the database.
std::string JournalledData(std::string_view data)
{
    return FromMarketplaceText(Utf8Prefix(data, kJournalledDataLength));
}

namespace {

// Everything that happens between the opening and the closing of the protocol row.
TMarketplaceAnswer Exchange(const std::string& method, const std::string& path, const std::string& data,
                            bool abandonOnStop)
{
    HttpRequest request = BuildMarketplaceRequest(ExchangeSettings, method, path, data);
    request.AbandonOnStop = abandonOnStop;

    HttpAnswer response = SendHttpRequest(request);
    TMarketplaceAnswer result;
    if (!response.Received) {
        const std::string remedy = NoAnswerRemedy(response);
        result.Error = NoAnswerText(response) + (remedy.empty() ? std::string() : ". To do: " + remedy);
        result.MayPassLater = response.MayPassLater;
        return result;
    }
    result.Received = true;
    // The answer stands whether or not the file can be written (a full disk, a folder in its
    // place): the marketplace has acted on the request.
    try {
        StringToFile(response.Body, WorkFilePath("_answer"));
    } catch (const std::exception& error) {
        result.AnswerFileError = error.what();
    }
    result.StatusCode = response.StatusCode;
    result.StatusLine = "ResultCode=" + std::to_string(response.StatusCode) + " (" + response.ReasonPhrase + ")";
    result.RetryAfter = response.RetryAfter;
    // A large answer is held in as few forms at a time as it can be: the body goes once it is
    // converted, and the converted text becomes the answer.
    std::string text = FromMarketplaceText(std::exchange(response.Body, std::string()));
    result.Answer = result.Success() ? std::move(text) : result.StatusLine + "\r\n" + text;
    result.Echo = BoundedEcho(result.Answer);
    return result;
}

// The exchange, with a failure to get an answer told in the result rather than raised.
TMarketplaceAnswer ExchangeOutcome(const std::string& method, const std::string& path, const std::string& data,
                                   bool abandonOnStop)
{
    try {
        return Exchange(method, path, data, abandonOnStop);
    } catch (const std::exception& error) {
        TMarketplaceAnswer result;
        result.Error = error.what();
        return result;
    }
}

// Closes the protocol row with what became of its request.
void CloseProtocolEntryWith(const TMarketplaceAnswer& result, std::int64_t protocolId)
{
    if (!result.Received) {
        CloseProtocolEntry(-2, result.Error, protocolId);
        return;
    }
    CloseProtocolEntry(IfThenVariant(result.Success(), 1, -1), result.StatusLine + "\r\n" + result.Echo,
                       protocolId);
}

}  // namespace

HttpRequest BuildMarketplaceRequest(const TExchangeSettings& settings, const std::string& method,
                                    const std::string& path, const std::string& data)
{
    if (settings.AuthToken.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("The auth token (KORVANTIS_AUTH_TOKEN) holds a line break; the request was not sent");
    }
    HttpRequest request;
    request.Method = method;
    request.Url = settings.BaseUrl + path + "?mc=" + PercentEncode(settings.McCode);
    if (method == "GET") {
        request.Url += "&data=" + PercentEncode(data);
    } else {
        request.Body = data;  // a view: the caller keeps the data until the answer is in
    }
    request.Headers.emplace_back("auth_token", settings.AuthToken);
    request.ReadTimeout = MarketplaceTransport.ReadTimeout;
    request.ConnectTimeout = MarketplaceTransport.ConnectTimeout;
    request.TotalTimeout = MarketplaceTransport.TotalTimeout;
    request.LargestAnswer = MarketplaceTransport.LargestAnswer;
    request.CaFile = MarketplaceTransport.CaFile;
    request.Proxy = MarketplaceTransport.Proxy;
    return request;
}

bool FailedAtTheProxy(const HttpAnswer& answer)
{
    switch (answer.Failure) {
    case HttpFailure::ProxyUnresolved:
    case HttpFailure::ProxyUnreachable:
    case HttpFailure::ProxyAuthentication:
    case HttpFailure::ProxyRefused: return true;
    default: return false;
    }
}

std::string NoAnswerText(const HttpAnswer& answer)
{
    const std::string proxy = "The proxy " + ShownUrl(answer.Proxy);
    switch (answer.Failure) {
    case HttpFailure::ProxyUnresolved: return proxy + " cannot be found: " + answer.Error;
    case HttpFailure::ProxyUnreachable: return proxy + " takes no connection: " + answer.Error;
    case HttpFailure::ProxyAuthentication: return proxy + " asks for a user name and password: " + answer.Error;
    case HttpFailure::ProxyRefused: return proxy + " refuses the way to the marketplace: " + answer.Error;
    default:
        return answer.Proxy.empty() ? answer.Error : answer.Error + " (through the proxy " + ShownUrl(answer.Proxy) + ")";
    }
}

std::string NoAnswerRemedy(const HttpAnswer& answer)
{
    constexpr const char* kWhereTheProxyIsSet =
        "Proxy in [main] of KORVANTISVC.ini, or https_proxy and http_proxy in the service's environment";
    constexpr const char* kOfficeAuthority =
        "if an office proxy or filter inspects TLS, add its authority to the system's trust store "
        "(/usr/local/share/ca-certificates, then update-ca-certificates)";
    switch (answer.Failure) {
    case HttpFailure::ProxyUnresolved:
        return std::string("check the proxy's host name (") + kWhereTheProxyIsSet + ") and this machine's name service";
    case HttpFailure::ProxyUnreachable:
        return std::string("check the proxy's host and port (") + kWhereTheProxyIsSet + ") and that the proxy runs";
    case HttpFailure::ProxyAuthentication:
        return std::string("give the proxy's user and password in its address, http://user:password@host:port (") +
               kWhereTheProxyIsSet + "), or ask the office's administrator to let this machine through";
    case HttpFailure::ProxyRefused:
        return "ask the office's administrator to let this machine reach the marketplace's host and port (HTTPS) "
               "through the proxy";
    case HttpFailure::CertificateExpired:
        return "check this machine's clock (timedatectl); if it is right, tell the marketplace that its certificate "
               "has expired";
    case HttpFailure::CertificateNotYetValid:
        return "check this machine's clock (timedatectl), which is behind the marketplace certificate's start; if it "
               "is right, tell the marketplace";
    case HttpFailure::CertificateSelfSigned:
        return std::string("tell the marketplace that it presents a self-signed certificate; ") + kOfficeAuthority;
    case HttpFailure::CertificateUntrusted:
        return std::string("the certificate must chain to an authority this machine trusts: install the package "
                           "ca-certificates; ") + kOfficeAuthority;
    case HttpFailure::CertificateMisnamed:
        return "check the host in KORVANTIS_URL: the marketplace's certificate must name it; if it is right, tell the "
               "marketplace";
    case HttpFailure::TlsFailed:
        return "check that KORVANTIS_URL is the marketplace's https:// address and port; if it is, tell the marketplace";
    case HttpFailure::None:
    case HttpFailure::Unclassified: return {};
    }
    return {};
}

bool IsMarketplaceVerdict(const TMarketplaceAnswer& answer)
{
    constexpr int kProxyAuthenticationRequired = 407;
    return answer.Received && answer.StatusCode != kProxyAuthenticationRequired && !IsNotNow(answer);
}

void LogAnswerFileError(const TMarketplaceAnswer& answer, const std::string& request, const TLogProc& log)
{
    if (!answer.AnswerFileError.empty()) {
        log(EngineText("ПРЕДУПРЕЖДЕНИЕ: ") + request + ": the answer came (" + answer.StatusLine +
            ") and stands, but it could not be kept in the answer file: " + answer.AnswerFileError);
    }
}

std::string TMarketplaceAnswer::Outcome() const
{
    return (Received ? StatusLine : "no answer (" + Error + ")") + Retries();
}

std::string TMarketplaceAnswer::Retries() const
{
    std::string retries;
    if (Attempts > 1) {
        retries += " after " + std::to_string(Attempts) + " attempts";
    }
    if (!NotRetried.empty()) {
        retries += " (" + NotRetried + ")";
    }
    return retries;
}

TMarketplaceAnswer SendMarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                                          std::int64_t taskId, bool abandonOnStop)
{
    std::int64_t protocolId = OpenProtocolEntry(method, path, JournalledData(data), taskId);
    TMarketplaceAnswer result = ExchangeOutcome(method, path, data, abandonOnStop);
    CloseProtocolEntryWith(result, protocolId);
    return result;
}

// The thread that sends, and the one request it holds: set by the caller, answered by the
// thread, both under the mutex.
struct TRequestInFlight::Worker {
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Quit = false;
    bool Pending = false;
    std::atomic<bool> Answered{false};
    std::string Method;
    std::string Path;
    const std::string* Data = nullptr;
    TMarketplaceAnswer Result;
    std::thread Thread;

    void Run()
    {
        std::unique_lock lock(Mutex);
        for (;;) {
            Changed.wait(lock, [this] { return Quit || Pending; });
            if (Quit) {
                return;
            }
            lock.unlock();
            TMarketplaceAnswer result;
            try {
                result = ExchangeOutcome(Method, Path, *Data, true);
            } catch (...) {
                // Nothing may leave the thread: what is not a std::exception is told as such.
                result = {};
                result.Error = "The request failed with an error that is not a std::exception";
            }
            lock.lock();
            Result = std::move(result);
            Pending = false;
            Answered.store(true, std::memory_order_release);
            Changed.notify_all();
        }
    }
};

TRequestInFlight::TRequestInFlight() : worker_(std::make_unique<Worker>())
{
}

TRequestInFlight::~TRequestInFlight()
{
    {
        std::unique_lock lock(worker_->Mutex);
        worker_->Changed.wait(lock, [this] { return !worker_->Pending; });
        worker_->Quit = true;
    }
    worker_->Changed.notify_all();
    if (worker_->Thread.joinable()) {
        worker_->Thread.join();
    }
}

void TRequestInFlight::Start(const std::string& method, const std::string& path, const std::string& data,
                             std::int64_t taskId)
{
    if (Out()) {
        throw std::logic_error("A request is still out: finish it before the next");
    }
    if (!worker_->Thread.joinable()) {
        worker_->Thread = std::thread([worker = worker_.get()] { worker->Run(); });
    }
    protocolId_ = OpenProtocolEntry(method, path, JournalledData(data), taskId);
    {
        std::lock_guard lock(worker_->Mutex);
        worker_->Method = method;
        worker_->Path = path;
        worker_->Data = &data;
        worker_->Answered.store(false, std::memory_order_relaxed);
        worker_->Pending = true;
    }
    worker_->Changed.notify_all();
}

bool TRequestInFlight::Answered() const
{
    return Out() && worker_->Answered.load(std::memory_order_acquire);
}

TMarketplaceAnswer TRequestInFlight::Finish()
{
    if (!Out()) {
        throw std::logic_error("No request is out");
    }
    TMarketplaceAnswer result;
    {
        std::unique_lock lock(worker_->Mutex);
        worker_->Changed.wait(lock, [this] { return !worker_->Pending; });
        result = std::move(worker_->Result);
        worker_->Data = nullptr;
    }
    const std::int64_t protocolId = std::exchange(protocolId_, 0);
    CloseProtocolEntryWith(result, protocolId);
    return result;
}

bool MarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                        std::string& answer, std::int64_t taskId)
{
    TMarketplaceAnswer result = SendMarketplaceRequest(method, path, data, taskId);
    if (result.Received) {
        answer = result.Answer;
    }
    return result.Success();
}

}  // namespace korvantis
