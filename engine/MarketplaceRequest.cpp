#include "engine/MarketplaceRequest.h"

#include "common/Helpers.h"
#include "engine/ExchangeSettings.h"
#include "engine/Journal.h"
#include "platform/HttpClient.h"
#include "platform/PercentEncoding.h"
#include "platform/ProgramFolder.h"

#include <ctime>
#include <stdexcept>

namespace korvantis {

TMarketplaceTransport MarketplaceTransport;

namespace {

// Only the start of the data is journalled.
constexpr std::size_t kJournalledDataLength = 1024;

struct AnsweredRequest {
    bool Success = false;
    std::string Answer;
    std::string StatusLine;
};

// Everything that happens between the opening and the closing of the protocol row.
AnsweredRequest Exchange(const std::string& method, const std::string& path, const std::string& data)
{
    const TExchangeSettings& settings = ExchangeSettings;
    if (settings.AuthToken.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error("The auth token (KORVANTIS_AUTH_TOKEN) holds a line break; the request was not sent");
    }
    HttpRequest request;
    request.Method = method;
    request.Url = settings.BaseUrl + path + "?mc=" + PercentEncode(settings.McCode);
    if (method == "GET") {
        request.Url += "&data=" + PercentEncode(data);
    } else {
        request.Body = data;
    }
    request.Headers.emplace_back("auth_token", settings.AuthToken);
    request.ReadTimeout = MarketplaceTransport.ReadTimeout;
    request.CaFile = MarketplaceTransport.CaFile;

    HttpAnswer response = SendHttpRequest(request);
    if (!response.Received) {
        throw std::runtime_error(response.Error);
    }
    StringToFile(response.Body, WorkFilePath("_answer"));

    AnsweredRequest result;
    result.StatusLine = "ResultCode=" + std::to_string(response.StatusCode) + " (" + response.ReasonPhrase + ")";
    std::string text = FromMarketplaceText(response.Body);
    result.Success = response.StatusCode == 200;
    result.Answer = result.Success ? text : result.StatusLine + "\r\n" + text;
    return result;
}

}  // namespace

bool MarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                        std::string& answer, std::int64_t taskId)
{
    std::int64_t protocolId = OpenProtocolEntry(method, path, data.substr(0, kJournalledDataLength), taskId);
    AnsweredRequest result;
    try {
        result = Exchange(method, path, data);
    } catch (const std::exception& error) {
        CloseProtocolEntry(-2, error.what(), protocolId);
        return false;
    }
    answer = result.Answer;
    CloseProtocolEntry(IfThenVariant(result.Success, 1, -1), result.StatusLine + "\r\n" + answer, protocolId);
    return result.Success;
}

std::string JsonEscape(std::string_view text)
{
    return JsonEscapeUntrimmed(Trim(text));
}

std::string JsonEscapeUntrimmed(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::int32_t UtcOffsetHours()
{
    tzset();
    // timezone: seconds west of Greenwich in standard time; division truncates toward zero.
    return static_cast<std::int32_t>(timezone / 60 / 60);
}

}  // namespace korvantis
