#pragma once

// libcurl used bare, without our HTTP layer: the floor against which the marketplace
// requests are measured.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis::bench {

struct RawHttpAnswer {
    long Status = 0;
    // The reason phrase of the status line.
    std::string ReasonPhrase;
    std::string Body;
};

// One libcurl handle, reused for every request, that sends the auth_token header and
// bodies as "application/json" over HTTP/1.1: with the connection kept, or, with
// connectionPerRequest, on a new connection for every request as the engine does.
class RawHttpClient {
public:
    RawHttpClient(const std::string& authToken, bool connectionPerRequest);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    // A GET (the body is ignored) or a POST of the body; raises when no answer came.
    RawHttpAnswer Send(const std::string& method, const std::string& url, std::string_view body);
    // The connections libcurl has opened so far.
    long Connections() const { return connections_; }

private:
    struct EasyCleanup {
        void operator()(CURL* handle) const;
    };
    struct HeaderListCleanup {
        void operator()(curl_slist* list) const;
    };

    std::unique_ptr<CURL, EasyCleanup> handle_;
    std::unique_ptr<curl_slist, HeaderListCleanup> headers_;
    RawHttpAnswer answer_;
    long connections_ = 0;
};

struct RawPostResult {
    std::size_t Requests = 0;
    std::uint64_t Bytes = 0;
    // Connections libcurl had to open; 1 when the one connection was kept throughout.
    long Connections = 0;
    // The time spent in the transfers alone; reading the files is not counted.
    double Seconds = 0;
    double CpuSeconds = 0;
    double SystemSeconds = 0;
};

// POSTs each file's bytes to the URL with a RawHttpClient, one after another.
// Raises when an answer is not status 200 with "result":"ok" in its body.
RawPostResult PostFilesRaw(const std::string& url, const std::string& authToken,
                           const std::vector<std::filesystem::path>& files, bool connectionPerRequest = false);

}  // namespace korvantis::bench
