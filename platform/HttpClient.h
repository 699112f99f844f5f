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
    // How long the server asked the client to wait before another request (its Retry-After,
    // in seconds or as an HTTP date taken against the clock when the answer came); none when
    // the answer has no such header or it cannot be read.
    std::optional<std::chrono::seconds> RetryAfter;
};

// Sends one request and waits for its answer. Never throws for a failure of the request:
// a bad header or method, name resolution, connection, TLS, sending, receiving, a time-out,
// an answer above its size limit or a stop request all come back with Received false and the
// reason in Error.
HttpAnswer SendHttpRequest(const HttpRequest& request);

}  // namespace korvantis
