/*
 * Sends GET and POST requests through one libcurl handle and times a run of file uploads. The
 * constructor ties the handle to the client's own answer_, which the two callbacks fill while
 * curl_easy_perform runs. Send clears that member, performs the request, adds the status and moves
 * the answer out. PostFilesRaw takes one client through a list of files and sums times, bytes and
 * connections. A libcurl error in set-up or transfer leaves as std::runtime_error.
 */
#include "bench/RawHttp.h"

#include "bench/BenchProcess.h"

#include <curl/curl.h>

#include <stdexcept>

namespace korvantis::bench {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but size *
// count would make libcurl abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<RawHttpAnswer*>(target)->Body.append(data, size * count);
    return size * count;
}

// Keeps the reason phrase of a status line ("HTTP/1.1 200 OK"); other header lines are skipped.
std::size_t CollectStatusLine(char* data, std::size_t size, std::size_t count, void* target)
{
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const std::size_t code = line.find(' ');
        // For "HTTP/1.1 404 Not Found" the spaces found are at 8 and 12, so the phrase starts at
        // 13. Without a second space the phrase stays empty.
        const std::size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        std::string_view phrase = reason == std::string_view::npos ? std::string_view() : line.substr(reason + 1);
        while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) {
            phrase.remove_suffix(1);
        }
        static_cast<RawHttpAnswer*>(target)->ReasonPhrase = phrase;
    }
    return size * count;
}

void Check(CURLcode code, const char* what)
{
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string(what) + ": " + curl_easy_strerror(code));
    }
}

}  // namespace

void RawHttpClient::EasyCleanup::operator()(CURL* handle) const
{
    curl_easy_cleanup(handle);
}

void RawHttpClient::HeaderListCleanup::operator()(curl_slist* list) const
{
    curl_slist_free_all(list);
}

RawHttpClient::RawHttpClient(const std::string& authToken, bool connectionPerRequest)
{
    Check(curl_global_init(CURL_GLOBAL_DEFAULT), "curl_global_init");
    handle_.reset(curl_easy_init());
    if (!handle_) {
        throw std::runtime_error("libcurl could not create a transfer handle");
    }
    for (const std::string& line : {std::string("Content-Type: application/json"), std::string("Expect:"),
                                    "auth_token: " + authToken}) {
        curl_slist* extended = curl_slist_append(headers_.get(), line.c_str());
        if (extended == nullptr) {
            throw std::runtime_error("libcurl could not build the header list");
        }
        // curl_slist_append returns the same head once the list has an entry, so reset without
        // release would free the list just extended. When the append fails, headers_ still owns
        // the old list.
        headers_.release();
        headers_.reset(extended);
    }
    CURL* curl = handle_.get();
    Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL");
    Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""), "CURLOPT_PROXY");
    Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get()), "CURLOPT_HTTPHEADER");
    Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody), "CURLOPT_WRITEFUNCTION");
    // libcurl keeps this address between requests, so the client must stay where it was built; its
    // copying is deleted.
    Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer_), "CURLOPT_WRITEDATA");
    Check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectStatusLine), "CURLOPT_HEADERFUNCTION");
    Check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer_), "CURLOPT_HEADERDATA");
    Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
          "CURLOPT_HTTP_VERSION");
    if (connectionPerRequest) {
        Check(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L), "CURLOPT_FORBID_REUSE");
    }
}

RawHttpClient::~RawHttpClient() = default;

RawHttpAnswer RawHttpClient::Send(const std::string& method, const std::string& url, std::string_view body)
{
    CURL* curl = handle_.get();
    // CollectBody only appends, so whatever an earlier transfer left, even a failed one, has to go
    // first.
    answer_ = {};
    Check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
    if (method == "GET") {
        Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L), "CURLOPT_HTTPGET");
    } else {
        // The explicit size is needed because a string_view need not end in a zero byte. libcurl
        // does not copy the body, which must stay alive until curl_easy_perform returns.
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
              "CURLOPT_POSTFIELDSIZE_LARGE");
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()), "CURLOPT_POSTFIELDS");
    }
    Check(curl_easy_perform(curl), (method + " " + url).c_str());
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer_.Status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    // NUM_CONNECTS covers the last transfer only: three requests on a kept connection add 1 + 0 +
    // 0, and with FORBID_REUSE 1 + 1 + 1.
    connections_ += connects;
    return std::move(answer_);
}

RawPostResult PostFilesRaw(const std::string& url, const std::string& authToken,
                           const std::vector<std::filesystem::path>& files, bool connectionPerRequest)
{
    RawHttpClient client(authToken, connectionPerRequest);
    RawPostResult result;
    for (const std::filesystem::path& file : files) {
        const std::string body = ReadWholeFile(file);
        // Started after the file is read, so that only Send is timed.
        Stopwatch stopwatch;
        RawHttpAnswer answer = client.Send("POST", url, body);
        result.Seconds += stopwatch.WallSeconds();
        result.CpuSeconds += stopwatch.CpuSeconds();
        result.SystemSeconds += stopwatch.SystemSeconds();
        if (answer.Status != 200 || answer.Body.find("\"result\":\"ok\"") == std::string::npos) {
            throw std::runtime_error("POST " + file.filename().string() + " answered " + std::to_string(answer.Status) +
                                     ": " + answer.Body.substr(0, 300));
        }
        result.Bytes += body.size();
        ++result.Requests;
    }
    result.Connections = client.Connections();
    return result;
}

}  // namespace korvantis::bench
