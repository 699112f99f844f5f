#include "engine/MarketplaceRequest.h"

#include "common/Helpers.h"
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

namespace {

// Only the start of the data is journalled.
constexpr std::size_t kJournalledDataLength = 1024;

// The data's first characters in the connection's character set, as every text the database
// keeps: a character cut in two, or UTF-8 taken for another set, is refused by the database.
std::string JournalledData(std::string_view data)
{
    return FromMarketplaceText(Utf8Prefix(data, kJournalledDataLength));
}

// Everything that happens between the opening and the closing of the protocol row.
TMarketplaceAnswer Exchange(const std::string& method, const std::string& path, const std::string& data,
                            bool abandonOnStop)
{
    HttpRequest request = BuildMarketplaceRequest(ExchangeSettings, method, path, data);
    request.AbandonOnStop = abandonOnStop;

    HttpAnswer response = SendHttpRequest(request);
    TMarketplaceAnswer result;
    if (!response.Received) {
        result.Error = std::move(response.Error);
        result.MayPassLater = response.MayPassLater;
        return result;
    }
    StringToFile(response.Body, WorkFilePath("_answer"));

    result.Received = true;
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
    return request;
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

namespace {

// What each byte becomes between quotes: 0 for itself, 'u' for \u00XX, else the letter after
// a backslash.
constexpr std::array<char, 256> kJsonEscapes = [] {
    std::array<char, 256> escapes{};
    for (int code = 0; code < 0x20; ++code) {
        escapes[code] = 'u';
    }
    escapes['\\'] = '\\';
    escapes['"'] = '"';
    escapes['\b'] = 'b';
    escapes['\f'] = 'f';
    escapes['\n'] = 'n';
    escapes['\r'] = 'r';
    escapes['\t'] = 't';
    return escapes;
}();

// Whether none of the eight bytes of a word needs an escape: none is below 0x20, a quote or a
// backslash. (The test for "below 0x20" may say yes for a word without one; such a word is
// then looked at byte by byte, so nothing is missed.)
bool IsPlainJsonWord(std::uint64_t word)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighBits = 0x8080808080808080u;
    const auto hasZeroByte = [](std::uint64_t value) { return ((value - kOnes) & ~value & kHighBits) != 0; };
    const bool below0x20 = ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
    return !below0x20 && !hasZeroByte(word ^ (kOnes * '"')) && !hasZeroByte(word ^ (kOnes * '\\'));
}

std::uint64_t WordAt(const char* data)
{
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    return word;
}

// Writes the escape of a byte whose kJsonEscapes entry is not 0; gives the end.
char* WriteEscape(char* out, unsigned char byte, char escape)
{
    *out++ = '\\';
    if (escape != 'u') {
        *out++ = escape;
        return out;
    }
    constexpr char kHexDigits[] = "0123456789abcdef";
    for (const char c : {'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]}) {
        *out++ = c;
    }
    return out;
}

}  // namespace

void AppendJsonEscaped(std::string& body, std::string_view text)
{
    // Runs of characters that need no escape are appended whole. They are found eight bytes
    // at a time (the last few padded with a plain letter); a word with a byte to escape, and
    // only such a word, is looked at byte by byte.
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        std::size_t end = index + 8;
        if (end <= text.size()) {
            if (IsPlainJsonWord(WordAt(text.data() + index))) {
                index = end;
                continue;
            }
        } else {
            end = text.size();
            char tail[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
            std::copy(text.begin() + static_cast<std::ptrdiff_t>(index), text.end(), tail);
            if (IsPlainJsonWord(WordAt(tail))) {
                break;
            }
        }
        for (; index < end; ++index) {
            const unsigned char byte = static_cast<unsigned char>(text[index]);
            const char escape = kJsonEscapes[byte];
            if (escape == 0) {
                continue;
            }
            body.append(text.data() + start, index - start);
            char sequence[6];
            body.append(sequence, static_cast<std::size_t>(WriteEscape(sequence, byte, escape) - sequence));
            start = index + 1;
        }
    }
    body.append(text.data() + start, text.size() - start);
}

JsonTextWriter::JsonTextWriter(std::string characterSet)
    : characterSet_(std::move(characterSet))
{
    // The forms are read as words whose first byte is the lowest.
    static_assert(std::endian::native == std::endian::little);
    const SingleByteUtf8* const utf8Forms = SingleByteUtf8Of(characterSet_);
    if (utf8Forms == nullptr) {
        return;
    }
    oneBytePerCharacter_ = true;
    for (std::size_t byte = 0; byte < jsonForms_.size(); ++byte) {
        char form[8] = {};
        const auto code = static_cast<unsigned char>(byte);
        const char escape = kJsonEscapes[code];
        const char* const end = escape == 0 ? utf8Forms->Write(form, code) : WriteEscape(form, code, escape);
        const auto length = static_cast<std::uint64_t>(end - form);
        std::memcpy(&jsonForms_[byte], form, sizeof jsonForms_[byte]);
        jsonForms_[byte] = (jsonForms_[byte] & 0x00FFFFFFFFFFFFFFu) | (length << 56);
    }
}

void JsonTextWriter::Append(std::string& utf8Body, std::string_view text) const
{
    const std::size_t start = utf8Body.size();
    utf8Body.resize(start + Room(text.size()));
    char* const end = Write(utf8Body.data() + start, text);
    utf8Body.resize(static_cast<std::size_t>(end - utf8Body.data()));
}

char* JsonTextWriter::Write(char* out, std::string_view text) const
{
    if (!oneBytePerCharacter_) {
        // A byte becomes at most a replacement character (three bytes) or an escape (six).
        std::string escaped;
        AppendJsonEscaped(escaped, ToWellFormedUtf8(text, characterSet_));
        if (escaped.size() > Room(text.size())) {
            throw std::logic_error("A text grew beyond the room for its JSON");
        }
        std::memcpy(out, escaped.data(), escaped.size());
        return out + escaped.size();
    }
    // Eight plain ASCII bytes are their own escape and their own UTF-8 and go as one word;
    // any other byte goes through its form, written whole (eight bytes, of which the form's
    // length count).
    const std::uint64_t* const forms = jsonForms_.data();
    const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
    const auto writeForm = [&out, forms](unsigned char byte) {
        const std::uint64_t form = forms[byte];
        std::memcpy(out, &form, sizeof form);
        out += form >> 56;
    };
    std::size_t index = 0;
    for (; index + 8 <= text.size(); index += 8) {
        std::uint64_t word = WordAt(text.data() + index);
        if ((word & 0x8080808080808080u) == 0 && IsPlainJsonWord(word)) {
            std::memcpy(out, &word, sizeof word);
            out += sizeof word;
            continue;
        }
        for (int byte = 0; byte < 8; ++byte, word >>= 8) {
            writeForm(static_cast<unsigned char>(word));
        }
    }
    for (; index < text.size(); ++index) {
        writeForm(data[index]);
    }
    return out;
}

bool IsJsonNumber(std::string_view text)
{
    std::size_t index = 0;
    const auto isDigit = [&text](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    // One or more digits from index on; false when there is none.
    const auto digits = [&] {
        const std::size_t start = index;
        while (isDigit(index)) {
            ++index;
        }
        return index > start;
    };
    if (index < text.size() && text[index] == '-') {
        ++index;
    }
    if (isDigit(index) && text[index] == '0') {
        ++index;
    } else if (!digits()) {
        return false;
    }
    if (index < text.size() && text[index] == '.') {
        ++index;
        if (!digits()) {
            return false;
        }
    }
    bool exponent = false;
    if (index < text.size() && (text[index] == 'e' || text[index] == 'E')) {
        exponent = true;
        ++index;
        if (index < text.size() && (text[index] == '+' || text[index] == '-')) {
            ++index;
        }
        if (!digits()) {
            return false;
        }
    }
    if (index != text.size()) {
        return false;
    }
    // JSON readers take a number beyond a double's range for an error, not a number; only an
    // exponent or some 300 digits reach it.
    constexpr std::size_t kDigitsBelowAnyOverflow = 300;
    double value = 0;
    return (!exponent && text.size() < kDigitsBelowAnyOverflow) ||
           std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
}

void CheckJsonIdentifier(std::string_view setting, std::string_view value)
{
    const auto standsAsItIs = [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; };
    if (std::all_of(value.begin(), value.end(), standsAsItIs)) {
        return;
    }
    // Control characters are shown as \xNN so that the message itself stays one line.
    std::string shown;
    for (const char c : value) {
        const auto code = static_cast<unsigned char>(c);
        if (code < ' ' || code == 0x7F) {
            constexpr char kHexDigits[] = "0123456789ABCDEF";
            shown += {'\\', 'x', kHexDigits[code >> 4], kHexDigits[code & 0x0F]};
        } else {
            shown += c;
        }
    }
    throw std::runtime_error(std::string(setting) + " '" + shown +
                             "' cannot stand in JSON as it is: expected printable ASCII without '\"' or '\\'");
}

std::int32_t UtcOffsetHours()
{
    tzset();
    // timezone: seconds west of Greenwich in standard time; division truncates toward zero.
    return static_cast<std::int32_t>(timezone / 60 / 60);
}

}  // namespace korvantis
