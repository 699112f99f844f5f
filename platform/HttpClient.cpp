#include "platform/HttpClient.h"

#include "platform/StopRequest.h"
#include "platform/Text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

namespace korvantis {

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct HeaderListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An easy handle with the header list and the error buffer it points at. Each thread keeps
// one and resets it for every request: making a handle anew costs more than the small
// requests take. Move-only; a moved-from transfer owns nothing.
class CurlTransfer {
public:
    CurlTransfer() : errorBuffer_(std::make_unique<char[]>(CURL_ERROR_SIZE)), handle_(curl_easy_init()) {}
    CurlTransfer(CurlTransfer&&) noexcept = default;
    CurlTransfer& operator=(CurlTransfer&&) noexcept = default;
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;
    ~CurlTransfer() = default;

    bool Valid() const { return handle_ != nullptr; }
    CURL* Handle() const { return handle_.get(); }

    // Back to the state of a new handle: no option, no header. What curl keeps across a reset
    // (its caches of names and TLS sessions) is kept; no connection is, as every request
    // forbids its reuse.
    void Reset()
    {
        curl_easy_reset(handle_.get());
        headers_.reset();
        setupResult_ = CURLE_OK;
    }

    // Sets one option; the first option that fails is remembered and the rest are skipped.
    template <typename Value>
    void SetOption(CURLoption option, Value value)
    {
        if (setupResult_ == CURLE_OK) {
            setupResult_ = curl_easy_setopt(handle_.get(), option, value);
        }
    }
    CURLcode SetupResult() const { return setupResult_; }

    // Appends one header line to the list that is handed to curl by UseHeaders.
    bool AddHeader(const std::string& line)
    {
        curl_slist* extended = curl_slist_append(headers_.get(), line.c_str());
        if (extended == nullptr) {
            return false;
        }
        // After the first line curl gives back the same head, which must not be freed here.
        static_cast<void>(headers_.release());
        headers_.reset(extended);
        return true;
    }
    void UseHeaders() { SetOption(CURLOPT_HTTPHEADER, headers_.get()); }

    void UseErrorBuffer()
    {
        errorBuffer_[0] = '\0';
        SetOption(CURLOPT_ERRORBUFFER, errorBuffer_.get());
    }
    // curl's own words about the last failure, or its general text for the code.
    std::string ErrorText(CURLcode code) const
    {
        std::string text = errorBuffer_[0] != '\0' ? std::string(errorBuffer_.get()) : std::string();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text.empty() ? curl_easy_strerror(code) : text;
    }

private:
    // Declared before the handle that points at them, so that they outlive it.
    std::unique_ptr<char[]> errorBuffer_;
    std::unique_ptr<curl_slist, HeaderListCleanup> headers_;
    std::unique_ptr<CURL, EasyCleanup> handle_;
    CURLcode setupResult_ = CURLE_OK;
};

// What the callbacks collect while the answer comes in.
struct IncomingAnswer {
    std::size_t LargestBody = 0;
    std::string Body;
    std::string ReasonPhrase;
    // The Retry-After value of the final answer, as it stands.
    std::string RetryAfter;
    // The body's length as the final answer announces it, when it does and within LargestBody.
    std::size_t AnnouncedLength = 0;
    bool TooLarge = false;
};

// Ends a transfer on which no byte has moved, either way, for the whole read limit, or
// (when it may be abandoned) once a stop is requested.
struct ProgressWatch {
    std::chrono::seconds IdleLimit;
    bool AbandonOnStop = true;
    curl_off_t LastTotal = -1;
    std::chrono::steady_clock::time_point LastProgress = std::chrono::steady_clock::now();
    bool IdleExpired = false;
    bool Stopped = false;
};

int WatchProgress(void* target, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                  curl_off_t uploaded)
{
    (void)downloadTotal;
    (void)uploadTotal;
    auto* watch = static_cast<ProgressWatch*>(target);
    if (watch->AbandonOnStop && StopRequested()) {
        watch->Stopped = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (downloaded + uploaded != watch->LastTotal) {
        watch->LastTotal = downloaded + uploaded;
        watch->LastProgress = now;
        return 0;
    }
    watch->IdleExpired = now - watch->LastProgress >= watch->IdleLimit;
    return watch->IdleExpired ? 1 : 0;
}

CURLcode GlobalInitResult()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

HttpAnswer Failure(std::string message, bool mayPassLater = false)
{
    HttpAnswer answer;
    answer.Error = std::move(message);
    answer.MayPassLater = mayPassLater;
    return answer;
}

// The transfer failures that say nothing about the request itself: the network or the server
// may be back later.
bool MayPassLater(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR: return true;
    default: return false;
    }
}

// The reason why a transfer that curl ended with `result` came to nothing.
HttpAnswer FailedTransfer(CURLcode result, const CurlTransfer& transfer, const HttpRequest& request,
                          const ProgressWatch& progressWatch, const IncomingAnswer& incoming, long timeoutSeconds,
                          long totalSeconds)
{
    if (progressWatch.Stopped) {
        return Failure("The request was abandoned: the program is stopping");
    }
    if (progressWatch.IdleExpired) {
        return Failure("Operation timed out: no data from the server for " + std::to_string(timeoutSeconds) +
                           " seconds",
                       true);
    }
    if (incoming.TooLarge) {
        return Failure("The answer is larger than the limit of " + std::to_string(request.LargestAnswer) +
                       " bytes; it was refused while it came in");
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        return Failure(transfer.ErrorText(result) + " (the limit for the whole request is " +
                           std::to_string(totalSeconds) + " seconds)",
                       true);
    }
    return Failure(transfer.ErrorText(result), MayPassLater(result));
}

// What a failed verification of the server's certificate says, from OpenSSL's verdict on it.
HttpFailure CertificateFailure(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return HttpFailure::CertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return HttpFailure::CertificateNotYetValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return HttpFailure::CertificateSelfSigned;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return HttpFailure::CertificateUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    // curl checks the name itself before it takes OpenSSL's verdict, which then stays at
    // the "unspecified" it starts with.
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_OK: return HttpFailure::CertificateMisnamed;
    default: return HttpFailure::TlsFailed;
    }
}

// The kind of a failed transfer, told from curl's code, the proxy's answer to the tunnel
// request and OpenSSL's verdict on the certificate.
HttpFailure FailureOf(CURLcode code, CURL* handle, bool throughProxy, int proxyStatus)
{
    if (code == CURLE_COULDNT_RESOLVE_PROXY) {
        return HttpFailure::ProxyUnresolved;
    }
    if (throughProxy && code == CURLE_COULDNT_CONNECT) {
        return HttpFailure::ProxyUnreachable;
    }
    if (throughProxy && proxyStatus != 0 && proxyStatus / 100 != 2) {
        return proxyStatus == 407 ? HttpFailure::ProxyAuthentication : HttpFailure::ProxyRefused;
    }
    if (code == CURLE_PEER_FAILED_VERIFICATION) {
        long verifyResult = X509_V_OK;
        curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        return CertificateFailure(verifyResult);
    }
    if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
        code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR) {
        return HttpFailure::TlsFailed;
    }
    return HttpFailure::Unclassified;
}

// The host of a URL, in upper case, without brackets around an IPv6 address.
std::string UrlHost(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    authority = authority.substr(0, std::min(authority.find_first_of("/?#"), authority.size()));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        return AsciiUpper(authority.substr(1, authority.find(']') - 1));
    }
    return AsciiUpper(authority.substr(0, authority.find(':')));
}

// An IPv4 or IPv6 address in its 16 bytes (IPv4 in the first 4), and its length in bits.
struct Address {
    std::array<unsigned char, 16> Bytes{};
    int Bits = 0;
};

std::optional<Address> ParseAddress(const std::string& text)
{
    Address address;
    if (inet_pton(AF_INET, text.c_str(), address.Bytes.data()) == 1) {
        address.Bits = 32;
    } else if (inet_pton(AF_INET6, text.c_str(), address.Bytes.data()) == 1) {
        address.Bits = 128;
    } else {
        return std::nullopt;
    }
    return address;
}

// Whether the address lies in the range "address/prefix".
bool InRange(const Address& address, std::string_view range)
{
    const std::size_t slash = range.find('/');
    const std::optional<Address> network = ParseAddress(std::string(range.substr(0, slash)));
    int prefix = 0;
    const std::string_view length = range.substr(slash + 1);
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), prefix);
    if (!network || network->Bits != address.Bits || error != std::errc() || end != length.data() + length.size() ||
        prefix < 0 || prefix > address.Bits) {
        return false;
    }
    for (int bit = 0; bit < prefix; ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
        if ((address.Bytes[bit / 8] & mask) != (network->Bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

// Whether a no_proxy list exempts the host.
bool Exempts(std::string_view list, const std::string& host)
{
    const std::optional<Address> hostAddress = ParseAddress(host);
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string entry = AsciiUpper(Trim(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (entry == "*") {
            return true;
        }
        if (entry.find('/') != std::string::npos) {
            if (hostAddress && InRange(*hostAddress, entry)) {
                return true;
            }
            continue;
        }
        if (entry.starts_with('[')) {
            entry = entry.substr(1, entry.find(']') - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry.erase(entry.find(':'));  // a port
        }
        if (entry.starts_with("*.")) {
            entry.erase(0, 2);
        } else if (entry.starts_with('.')) {
            entry.erase(0, 1);
        }
        if (entry.empty()) {
            continue;
        }
        if (hostAddress) {
            const std::optional<Address> entryAddress = ParseAddress(entry);
            if (entryAddress && entryAddress->Bits == hostAddress->Bits && entryAddress->Bytes == hostAddress->Bytes) {
                return true;
            }
        } else if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                     host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// The first of the variables that is set and not empty, with its name.
std::optional<std::pair<std::string, std::string>> FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && !Trim(value).empty()) {
            return std::make_pair(std::string(name), std::string(Trim(value)));
        }
    }
    return std::nullopt;
}

// A proxy given without a scheme is an HTTP proxy, as curl takes it.
std::string WithScheme(std::string_view proxy)
{
    if (proxy.empty() || proxy.find("://") != std::string_view::npos) {
        return std::string(proxy);
    }
    return "http://" + std::string(proxy);
}

// The characters of an HTTP token (a method or a header name).
bool IsToken(std::string_view text)
{
    constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               punctuation.find(c) != std::string_view::npos;
    });
}

// Takes the reason phrase of a status line "HTTP/x.y NNN reason"; false for other lines.
bool ReadStatusLine(std::string_view line, std::string& reasonPhrase)
{
    if (!line.starts_with("HTTP/")) {
        return false;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    std::size_t codeStart = line.find(' ');
    if (codeStart == std::string_view::npos) {
        return false;
    }
    std::size_t reasonStart = line.find(' ', codeStart + 1);
    reasonPhrase = reasonStart == std::string_view::npos ? std::string() : std::string(line.substr(reasonStart + 1));
    return true;
}

std::size_t ReceiveBody(char* data, std::size_t size, std::size_t count, void* target)
{
    try {
        auto* incoming = static_cast<IncomingAnswer*>(target);
        if (incoming->Body.size() + size * count > incoming->LargestBody) {
            incoming->TooLarge = true;
            return 0;  // curl ends the transfer with a write error
        }
        if (incoming->Body.empty()) {
            // A body held in one piece of its announced size does not leave the pieces of its
            // growth behind in the heap.
            incoming->Body.reserve(std::max(incoming->AnnouncedLength, size * count));
        }
        incoming->Body.append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;  // curl ends the transfer with a write error
    }
}

// The value of a header line "name: value" with this name (any case), trimmed; none for
// other lines.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualsIgnoringAsciiCase(line.substr(0, colon), name)) {
        return std::nullopt;
    }
    return TrimCharacters(line.substr(colon + 1), " \t\r\n");
}

std::size_t ReceiveHeader(char* data, std::size_t size, std::size_t count, void* target)
{
    try {
        auto* incoming = static_cast<IncomingAnswer*>(target);
        const std::string_view line(data, size * count);
        // An interim answer (100 Continue) is followed by the final one, whose lines win.
        if (ReadStatusLine(line, incoming->ReasonPhrase)) {
            incoming->RetryAfter.clear();
            incoming->AnnouncedLength = 0;
        } else if (std::optional<std::string_view> length = HeaderValue(line, "Content-Length")) {
            std::size_t announced = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
            if (error == std::errc() && end == length->data() + length->size() && announced <= incoming->LargestBody) {
                incoming->AnnouncedLength = announced;
            }
        } else if (std::optional<std::string_view> value = HeaderValue(line, "Retry-After")) {
            constexpr std::size_t kLongestRetryAfter = 64;
            incoming->RetryAfter = value->substr(0, kLongestRetryAfter);
        }
        return size * count;
    } catch (...) {
        return 0;
    }
}

// A Retry-After value: whole seconds, or an HTTP date from which the time left is taken.
std::optional<std::chrono::seconds> ReadRetryAfter(const std::string& value)
{
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Anything longer than about thirty years is as good as never.
        constexpr std::size_t kMostDigits = 9;
        return std::chrono::seconds(value.size() > kMostDigits ? 999'999'999 : std::stoll(value));
    }
    const time_t date = curl_getdate(value.c_str(), nullptr);
    if (date == -1) {
        return std::nullopt;
    }
    return std::chrono::seconds(std::max<std::int64_t>(0, static_cast<std::int64_t>(date) - std::time(nullptr)));
}

// The reason why a request cannot be sent as given, or empty when it can.
std::string RefusalReason(const HttpRequest& request)
{
    if (!IsToken(request.Method)) {
        return "The HTTP method \"" + request.Method + "\" is not a valid method name; the request was not sent";
    }
    for (const auto& [name, value] : request.Headers) {
        if (!IsToken(name)) {
            return "The HTTP header name \"" + name + "\" is not a valid header name; the request was not sent";
        }
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return "The value of the HTTP header \"" + name +
                   "\" holds a line break (CR or LF) or a NUL character; the request was not sent";
        }
    }
    return {};
}

}  // namespace

ProxyChoice ChooseProxy(std::string_view url, const std::optional<std::string>& setting)
{
    if (setting) {
        return {WithScheme(Trim(*setting)), true, {}};
    }
    const bool https = AsciiUpper(Trim(url)).starts_with("HTTPS://");
    const auto proxy = https ? FirstSet({"https_proxy", "HTTPS_PROXY"}) : FirstSet({"http_proxy", "HTTP_PROXY"});
    if (!proxy) {
        return {};
    }
    if (const auto exemption = FirstSet({"no_proxy", "NO_PROXY"}); exemption && Exempts(exemption->second, UrlHost(url))) {
        return {{}, false, exemption->first};
    }
    return {WithScheme(proxy->second), false, proxy->first};
}

HttpAnswer SendHttpRequest(const HttpRequest& request)
{
    if (std::string refusal = RefusalReason(request); !refusal.empty()) {
        return Failure(std::move(refusal));
    }
    if (CURLcode init = GlobalInitResult(); init != CURLE_OK) {
        return Failure(std::string("libcurl could not be initialised: ") + curl_easy_strerror(init));
    }
    thread_local CurlTransfer threadTransfer;
    if (!threadTransfer.Valid()) {
        threadTransfer = CurlTransfer();
        if (!threadTransfer.Valid()) {
            return Failure("libcurl could not create a transfer handle");
        }
    }
    CurlTransfer& transfer = threadTransfer;
    transfer.Reset();

    const std::string method = AsciiUpper(request.Method);
    const long timeoutSeconds = std::max<long>(1, static_cast<long>(request.ReadTimeout.count()));
    const long connectSeconds = std::max<long>(1, static_cast<long>(request.ConnectTimeout.count()));
    const long totalSeconds = std::max<long>(1, static_cast<long>(request.TotalTimeout.count()));
    IncomingAnswer incoming;
    incoming.LargestBody = request.LargestAnswer;

    transfer.UseErrorBuffer();
    transfer.SetOption(CURLOPT_NOSIGNAL, 1L);
    transfer.SetOption(CURLOPT_URL, request.Url.c_str());
    transfer.SetOption(CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.0 would have proxies such as HAProxy refuse a DELETE or GET that carries a body.
    transfer.SetOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    transfer.SetOption(CURLOPT_FORBID_REUSE, 1L);
    transfer.SetOption(CURLOPT_FRESH_CONNECT, 1L);
    transfer.SetOption(CURLOPT_FOLLOWLOCATION, 0L);
    // The choice is made here, once: curl is kept from reading the environment on its own.
    const ProxyChoice proxy = ChooseProxy(request.Url, request.Proxy);
    transfer.SetOption(CURLOPT_PROXY, proxy.Proxy.c_str());
    transfer.SetOption(CURLOPT_NOPROXY, "");
    transfer.SetOption(CURLOPT_USERAGENT, "korvantis-connector");
    transfer.SetOption(CURLOPT_CONNECTTIMEOUT, connectSeconds);
    transfer.SetOption(CURLOPT_TIMEOUT, totalSeconds);
    // A read that brings not a single byte for the whole limit ends the transfer.
    ProgressWatch progressWatch{std::chrono::seconds(timeoutSeconds), request.AbandonOnStop};
    transfer.SetOption(CURLOPT_NOPROGRESS, 0L);
    transfer.SetOption(CURLOPT_XFERINFOFUNCTION, WatchProgress);
    transfer.SetOption(CURLOPT_XFERINFODATA, &progressWatch);
    transfer.SetOption(CURLOPT_SSL_VERIFYPEER, 1L);
    transfer.SetOption(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CaFile.empty()) {
        transfer.SetOption(CURLOPT_CAINFO, request.CaFile.c_str());
        transfer.SetOption(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    if (request.Body.empty()) {
        transfer.SetOption(CURLOPT_HTTPGET, 1L);
        if (method == "HEAD") {
            transfer.SetOption(CURLOPT_NOBODY, 1L);
        }
    } else {
        transfer.SetOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
        transfer.SetOption(CURLOPT_POSTFIELDS, request.Body.data());
    }
    transfer.SetOption(CURLOPT_CUSTOMREQUEST, method.c_str());

    bool headersBuilt = transfer.AddHeader("Connection: keep-alive") && transfer.AddHeader("Expect:");
    for (const auto& [name, value] : request.Headers) {
        // "name;" is curl's way of sending a header with an empty value ("name:" would drop it).
        headersBuilt = headersBuilt && transfer.AddHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!request.Body.empty()) {
        headersBuilt = headersBuilt && transfer.AddHeader("Content-Type: application/json");
    }
    if (!headersBuilt) {
        return Failure("libcurl could not build the header list");
    }
    transfer.UseHeaders();

    transfer.SetOption(CURLOPT_WRITEFUNCTION, ReceiveBody);
    transfer.SetOption(CURLOPT_WRITEDATA, &incoming);
    transfer.SetOption(CURLOPT_HEADERFUNCTION, ReceiveHeader);
    transfer.SetOption(CURLOPT_HEADERDATA, &incoming);

    if (transfer.SetupResult() != CURLE_OK) {
        return Failure(transfer.ErrorText(transfer.SetupResult()));
    }
    const bool throughProxy = !proxy.Proxy.empty();
    if (CURLcode result = curl_easy_perform(transfer.Handle()); result != CURLE_OK) {
        long proxyStatus = 0;
        curl_easy_getinfo(transfer.Handle(), CURLINFO_HTTP_CONNECTCODE, &proxyStatus);
        HttpAnswer failure = FailedTransfer(result, transfer, request, progressWatch, incoming, timeoutSeconds,
                                            totalSeconds);
        failure.Proxy = proxy.Proxy;
        failure.ProxyStatus = static_cast<int>(proxyStatus);
        failure.Failure = FailureOf(result, transfer.Handle(), throughProxy, failure.ProxyStatus);
        // At the proxy the server's verdict is still to come.
        failure.MayPassLater = failure.MayPassLater || failure.Failure == HttpFailure::ProxyUnresolved ||
                               failure.Failure == HttpFailure::ProxyAuthentication ||
                               failure.Failure == HttpFailure::ProxyRefused;
        return failure;
    }

    long statusCode = 0;
    curl_easy_getinfo(transfer.Handle(), CURLINFO_RESPONSE_CODE, &statusCode);
    if (throughProxy && statusCode == 407) {
        // Only a proxy asks this: the request did not reach the server.
        HttpAnswer failure = Failure("The proxy answered 407 " + incoming.ReasonPhrase, true);
        failure.Failure = HttpFailure::ProxyAuthentication;
        failure.Proxy = proxy.Proxy;
        failure.ProxyStatus = 407;
        return failure;
    }
    HttpAnswer answer;
    answer.Received = true;
    answer.Proxy = proxy.Proxy;
    answer.StatusCode = static_cast<int>(statusCode);
    answer.ReasonPhrase = std::move(incoming.ReasonPhrase);
    answer.Body = std::move(incoming.Body);
    answer.RetryAfter = ReadRetryAfter(incoming.RetryAfter);
    return answer;
}

}  // namespace korvantis
