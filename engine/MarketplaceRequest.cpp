#include "engine/MarketplaceRequest.h"

#include "common/Helpers.h"
#include "engine/EngineText.h"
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

// Everything that happens between the opening and the closing of the protocol row.
TMarketplaceAnswer Exchange(const std::string& method, const std::string& path, const std::string& data,
                            bool abandonOnStop)
{
    HttpRequest request = BuildMarketplaceRequest(ExchangeSettings, method, path, data);
    request.AbandonOnStop = abandonOnStop;

    HttpAnswer response = SendHttpRequest(request);
    if (!response.Received) {
        throw std::runtime_error(response.Error);
    }
    StringToFile(response.Body, WorkFilePath("_answer"));

    TMarketplaceAnswer result;
    result.Received = true;
    result.StatusCode = response.StatusCode;
    result.StatusLine = "ResultCode=" + std::to_string(response.StatusCode) + " (" + response.ReasonPhrase + ")";
    std::string text = FromMarketplaceText(response.Body);
    result.Answer = result.Success() ? text : result.StatusLine + "\r\n" + text;
    return result;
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
    return request;
}

std::string TMarketplaceAnswer::Outcome() const
{
    return Received ? StatusLine : "no answer (" + Error + ")";
}

TMarketplaceAnswer SendMarketplaceRequest(const std::string& method, const std::string& path, const std::string& data,
                                          std::int64_t taskId, bool abandonOnStop)
{
    std::int64_t protocolId = OpenProtocolEntry(method, path, data.substr(0, kJournalledDataLength), taskId);
    TMarketplaceAnswer result;
    try {
        result = Exchange(method, path, data, abandonOnStop);
    } catch (const std::exception& error) {
        result = {};
        result.Error = error.what();
        CloseProtocolEntry(-2, result.Error, protocolId);
        return result;
    }
    CloseProtocolEntry(IfThenVariant(result.Success(), 1, -1), result.StatusLine + "\r\n" + result.Answer,
                       protocolId);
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

std::string JsonEscape(std::string_view text)
{
    return JsonEscapeUntrimmed(Trim(text));
}

std::string JsonEscapeUntrimmed(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size() + 8);
    AppendJsonEscaped(escaped, text);
    return escaped;
}

void AppendJsonEscaped(std::string& body, std::string_view text)
{
    // Runs of characters that need no escape are appended whole.
    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char* replacement = nullptr;
        switch (text[index]) {
        case '\\': replacement = "\\\\"; break;
        case '"': replacement = "\\\""; break;
        case '\b': replacement = "\\b"; break;
        case '\f': replacement = "\\f"; break;
        case '\n': replacement = "\\n"; break;
        case '\r': replacement = "\\r"; break;
        case '\t': replacement = "\\t"; break;
        default: continue;
        }
        body.append(text, start, index - start);
        body.append(replacement, 2);
        start = index + 1;
    }
    body.append(text, start, text.size() - start);
}

std::int32_t UtcOffsetHours()
{
    tzset();
    // timezone: seconds west of Greenwich in standard time; division truncates toward zero.
    return static_cast<std::int32_t>(timezone / 60 / 60);
}

}  // namespace korvantis
