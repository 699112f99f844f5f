#pragma once

// The engine's one road to the marketplace.

#include "engine/ExchangeSettings.h"
#include "engine/LogProc.h"
#include "platform/HttpClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvantis {

// How requests reach the marketplace beyond the settings: the longest time without a byte
// moving, the limits for connecting and for a whole request, the largest answer taken, and a
// certificate authority file to trust instead of the system's (empty: the system's).
struct TMarketplaceTransport {
    std::chrono::seconds ReadTimeout{90};
    std::chrono::seconds ConnectTimeout{30};
    std::chrono::seconds TotalTimeout{600};
    std::size_t LargestAnswer = 64 * 1024 * 1024;
    std::string CaFile;
    // A request of the exchange that the marketplace did not take now is sent again: at most
    // this many attempts of it, the first wait this long (doubled for each attempt after), and
    // at most this much waiting for such retries in one run.
    int Attempts = 6;
    std::chrono::milliseconds FirstBackoff{1000};
    std::chrono::seconds RetryWaiting{300};
    // The proxy on the way: none given, the one the environment names (https_proxy, http_proxy,
    // no_proxy); an empty text, none at all; otherwise its URL.
    std::optional<std::string> Proxy;
};
extern TMarketplaceTransport MarketplaceTransport;

// What became of one request: either no answer (Received false, the reason in Error), or the
// HTTP status with the answer as MarketplaceRequest hands it back (for a status other than 200
// the status line, CR LF and the body), in the connection's character set.
struct TMarketplaceAnswer {
    bool Received = false;
    int StatusCode = 0;
    // "ResultCode=<status> (<reason phrase>)".
    std::string StatusLine;
    std::string Answer;
    // The answer as the journal and the log keep it (BoundedEcho).
    std::string Echo;
    std::string Error;
    // No answer came for a reason that may pass with time (see HttpAnswer::MayPassLater).
    bool MayPassLater = false;
    // The wait the marketplace asked for before another request (Retry-After), if any.
    std::optional<std::chrono::seconds> RetryAfter;
    // The answer came but could not be kept in the answer file: why (empty otherwise). The
    // request stands by its answer all the same.
    std::string AnswerFileError;
    // How many times the request was sent, and why it was not sent again when that was
    // still hoped for (empty otherwise).
    int Attempts = 1;
    std::string NotRetried;

    bool Success() const { return Received && StatusCode == 200; }
    // The status line, or "no answer (<reason>)" when none came, followed by Retries().
    std::string Outcome() const;
    // " after <n> attempts" when there were several, and " (<why there were no more>)"; empty
    // for a request sent once as planned.
    std::string Retries() const;
};

// What a request that got no answer met, as the log, the journal and CHECK tell it: the
// client's words, with the proxy it went through (its password hidden).
std::string NoAnswerText(const HttpAnswer& answer);
// What to do about a failure at the proxy or of the marketplace's certificate; empty for the
// other failures, whose words say enough.
std::string NoAnswerRemedy(const HttpAnswer& answer);
// Whether the request failed at the proxy, before the marketplace was reached.
bool FailedAtTheProxy(const HttpAnswer& answer);

// Whether the answer is the marketplace's verdict: an answer that sending again cannot change
// (see IsNotNow). No answer at all (a TLS or certificate failure, a proxy or a connection that
// failed, a local error) and a proxy's own 407 are no verdict: the way there failed.
bool IsMarketplaceVerdict(const TMarketplaceAnswer& answer);

// Logs "ПРЕДУПРЕЖДЕНИЕ: <request>: ..." when the answer could not be kept in the answer file.
void LogAnswerFileError(const TMarketplaceAnswer& answer, const std::string& request, const TLogProc& log);

// The HTTP request of a marketplace request: the URL with the "mc" query key (and for GET the
// data as "data"), the "auth_token" header, the data as the body otherwise, and the limits of
// MarketplaceTransport. The body views `data`, which must outlive the request. Raises when the
// auth token holds a line break.
HttpRequest BuildMarketplaceRequest(const TExchangeSettings& settings, const std::string& method,
                                    const std::string& path, const std::string& data);

// The request data as its protocol row keeps it (SENDDATA): its first characters, in the
// connection's character set.
std::string JournalledData(std::string_view data);

// Sends one request as MarketplaceRequest does and tells what became of it. A request that
// may not be abandoned goes on when a stop is requested (within its time limits).
TMarketplaceAnswer SendMarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                                          std::int64_t taskId, bool abandonOnStop = true);

// One request at a time sent while its caller goes on with other work: Start journals it (the
// KV$PROT row opened) and sends it from a thread of its own; Finish waits for what became of
// it and closes the row, as SendMarketplaceRequest does in one call. All database work stays
// on the caller's thread, which alone uses the object. The data must stay unchanged until
// Finish. A request may be abandoned on a stop; its time limits bound every wait.
class TRequestInFlight {
public:
    TRequestInFlight();
    // Waits for a request still out (Finish was not called: its row stays open), then ends
    // the thread.
    ~TRequestInFlight();
    TRequestInFlight(const TRequestInFlight&) = delete;
    TRequestInFlight& operator=(const TRequestInFlight&) = delete;

    // Raises when the row cannot be opened (nothing is sent then) or a request is still out.
    void Start(const std::string& method, const std::string& path, const std::string& data, std::int64_t taskId);
    // A request was started and not yet finished.
    bool Out() const { return protocolId_ != 0; }
    // The request out has its answer (or its failure): Finish will not wait.
    bool Answered() const;
    // Waits for the request out, closes its row and tells what became of it. Raises only
    // when the row cannot be closed.
    TMarketplaceAnswer Finish();

private:
    struct Worker;
    std::unique_ptr<Worker> worker_;
    std::int64_t protocolId_ = 0;
};

// Sends one request, journals it as a KV$PROT row, keeps the raw answer in "_answer" next to
// the program, and hands back the answer in the connection's character set. True only for
// HTTP status 200; an answer stands by its status when its copy cannot be written. Raises
// only when the protocol row cannot be opened or closed.
bool MarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                        std::string& answer, std::int64_t taskId);

}  // namespace korvantis
