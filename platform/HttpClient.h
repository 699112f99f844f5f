#pragma once

// One HTTP request over libcurl, on a connection of its own: the road to the marketplace.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvantis {

// What to send. The method goes on the request line in upper case; the request line
// says HTTP/1.1 and the request asks for keep-alive, yet the connection is closed after
// the answer. A non-empty Body is sent as "application/json"; an empty one sends no body.
struct HttpRequest {
    std::string Method;
    std::string Url;
    // Extra header lines (name, value), sent in this order.
    std::vector<std::pair<std::string, std::string>> Headers;
    // The body is not copied: the bytes it views must outlive the call.
    std::string_view Body;
    // The longest time without a byte moving either way (at least 1 s).
    std::chrono::seconds ReadTimeout{90};
    // The longest wait for the connection, and for the whole request (each at least 1 s).
    std::chrono::seconds ConnectTimeout{30};
    std::chrono::seconds TotalTimeout{600};
    // A larger answer body is refused while it comes in.
    std::size_t LargestAnswer = 64 * 1024 * 1024;
    // A stop request (StopRequested) ends the request at once.
    bool AbandonOnStop = true;
    // A PEM file of the authorities to trust instead of the system's trust store (tests).
    std::string CaFile;
    // The proxy to go through: none given, the one the environment names (see ChooseProxy);
    // an empty text, none at all; otherwise its URL.
    std::optional<std::string> Proxy;
};

// Why no answer came, where it tells what to do about it: the proxy on the way, or the TLS
// verification of the server. Other failures are Unclassified.
enum class HttpFailure {
    None,
    Unclassified,
    // The proxy's host name does not resolve; it takes no connection; it asks for a user and
    // password (407); it refuses to open the tunnel to the server (another status).
    ProxyUnresolved,
    ProxyUnreachable,
    ProxyAuthentication,
    ProxyRefused,
    // The server's certificate has expired or is not valid yet by this machine's clock, is
    // self-signed, does not chain to a trusted authority, or does not name the URL's host.
    CertificateExpired,
    CertificateNotYetValid,
    CertificateSelfSigned,
    CertificateUntrusted,
    CertificateMisnamed,
    // Any other failure of the TLS handshake or of the certificate's verification.
    TlsFailed,
};

// What came back: either an answer (Received) or the reason why none came (Error).
struct HttpAnswer {
    bool Received = false;
    int StatusCode = 0;
    // The reason phrase of the status line as the server wrote it.
    std::string ReasonPhrase;
    // The body bytes exactly as received.
    std::string Body;
    // libcurl's description of the failure when nothing was received.
    std::string Error;
    // When nothing was received: the failure may pass with time (the name not resolved, the
    // connection refused, reset or timed out), unlike a request or an answer that this side
    // refuses (a bad request, an answer above its limit, a failed certificate, a stop).
    bool MayPassLater = false;
    // What kind of failure it was, when nothing was received.
    HttpFailure Failure = HttpFailure::None;
    // The proxy the request went through (its URL as chosen, user and password included:
    // shown only masked), empty for a direct connection.
    std::string Proxy;
    // The status the proxy answered its tunnel request with, for ProxyAuthentication and
    // ProxyRefused.
    int ProxyStatus = 0;
    // How long the server asked the client to wait before another request (its Retry-After,
    // in seconds or as an HTTP date taken against the clock when the answer came); none when
    // the answer has no such header or it cannot be read.
    std::optional<std::chrono::seconds> RetryAfter;
};

// The proxy a request to a URL takes, and where that choice came from.
struct ProxyChoice {
    // The proxy's URL with its scheme ("http://" put in front when it had none), user and
    // password included; empty for a direct connection.
    std::string Proxy;
    // The choice is the setting's (the caller's explicit proxy, or its empty text for none).
    bool FromSetting = false;
    // The environment variable the proxy came from, or the no_proxy variable that exempts the
    // URL's host from it; empty when the setting decided or no variable applies.
    std::string Variable;
};

// Chooses the proxy as Linux programs do: a setting wins (an empty one means none); without
// it, https_proxy (then HTTPS_PROXY) for an https URL and http_proxy (then HTTP_PROXY) for an
// http one, unless no_proxy (then NO_PROXY) exempts the URL's host: "*" every host; a name
// that host and the hosts below it (a leading "." or "*." is the same); an address itself; an
// address range (a.b.c.d/n, or IPv6 with its prefix). Entries are separated by commas; a port
// on an entry is ignored. An empty variable counts as not set.
ProxyChoice ChooseProxy(std::string_view url, const std::optional<std::string>& setting);

// Sends one request and waits for its answer. Never throws for a failure of the request:
// a bad header or method, name resolution, connection, TLS, sending, receiving, a time-out,
// an answer above its size limit or a stop request all come back with Received false and the
// reason in Error. Through a proxy, its 407 is such a failure too (the server was not
// reached), never an answer; a failure at the proxy may pass later, as the server's verdict
// is still to come.
HttpAnswer SendHttpRequest(const HttpRequest& request);

}  // namespace korvantis
