#include "bench/RawHttp.h"

#include "bench/BenchProcess.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace korvantis::bench {

namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct HeaderListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void Check(CURLcode code, const char* what)
{
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string(what) + ": " + curl_easy_strerror(code));
    }
}

}  // namespace

RawPostResult PostFilesRaw(const std::string& url, const std::string& authToken,
                           const std::vector<std::filesystem::path>& files, bool connectionPerRequest)
{
    Check(curl_global_init(CURL_GLOBAL_DEFAULT), "curl_global_init");
    std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
    if (!handle) {
        throw std::runtime_error("libcurl could not create a transfer handle");
    }
    std::unique_ptr<curl_slist, HeaderListCleanup> headers;
    for (const std::string& line : {std::string("Content-Type: application/json"), std::string("Expect:"),
                                    "auth_token: " + authToken}) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended == nullptr) {
            throw std::runtime_error("libcurl could not build the header list");
        }
        headers.release();
        headers.reset(extended);
    }
    std::string answer;
    CURL* curl = handle.get();
    Check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
    Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL");
    Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""), "CURLOPT_PROXY");
    Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()), "CURLOPT_HTTPHEADER");
    Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody), "CURLOPT_WRITEFUNCTION");
    Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer), "CURLOPT_WRITEDATA");
    if (connectionPerRequest) {
        Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0)),
              "CURLOPT_HTTP_VERSION");
        Check(curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L), "CURLOPT_FORBID_REUSE");
    }

    RawPostResult result;
    for (const std::filesystem::path& file : files) {
        const std::string body = ReadWholeFile(file);
        answer.clear();
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
              "CURLOPT_POSTFIELDSIZE_LARGE");
        Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()), "CURLOPT_POSTFIELDS");
        Stopwatch stopwatch;
        Check(curl_easy_perform(curl), ("POST " + file.filename().string()).c_str());
        result.Seconds += stopwatch.WallSeconds();
        result.CpuSeconds += stopwatch.CpuSeconds();
        result.SystemSeconds += stopwatch.SystemSeconds();

        long status = 0;
        long connects = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
        if (status != 200 || answer.find("\"result\":\"ok\"") == std::string::npos) {
            throw std::runtime_error("POST " + file.filename().string() + " answered " + std::to_string(status) +
                                     ": " + answer.substr(0, 300));
        }
        result.Connections += connects;
        result.Bytes += body.size();
        ++result.Requests;
    }
    return result;
}

}  // namespace korvantis::bench
