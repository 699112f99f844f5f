/*
 * Turns the JSON description of an injected fault into a checked Fault and hands it out to
 * matching requests. ParseFault reads the members through Optional and ParseCount, fills in
 * defaults, and raises BadRequest for bad values and for members that contradict each other.
 * FaultList keeps faults in the order added; Take picks the first match and counts it down. Each
 * FaultList method holds the same non-recursive mutex for its whole run, so none of them may call
 * another. The ToJson methods go the other way and show the pending faults.
 */
#include "sandbox/Faults.h"

#include "platform/Text.h"
#include "sandbox/BodyChecks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

namespace korvantis::sandbox {

namespace {

using nlohmann::json;

// Either character could end the status line or a header line early, so both CR and LF count.
bool HoldsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// The value of an optional member, which must be of the kind that `valid` accepts.
template <typename Value, typename Valid>
std::optional<Value> Optional(const json& body, const char* name, Valid valid, const char* expected)
{
    // A missing member gives nullopt, but a member given as null does not: null fails `valid`
    // below and is refused.
    auto found = body.find(name);
    if (found == body.end()) {
        return std::nullopt;
    }
    // Checked before get, which would otherwise raise the JSON library's own type error instead of
    // a BadRequest naming the member.
    if (!valid(*found)) {
        throw BadRequest(std::string(name) + ": expected " + expected);
    }
    return found->get<Value>();
}

std::string BytesFromHex(const std::string& hex)
{
    // Whitespace is dropped first, so "48 65" and "4865" both give the two bytes 0x48 0x65.
    std::string digits;
    std::copy_if(hex.begin(), hex.end(), std::back_inserter(digits),
                 [](unsigned char c) { return !std::isspace(c); });
    auto isHex = [](unsigned char c) { return std::isxdigit(c) != 0; };
    // Both conditions must hold before the loop: an odd count would leave half a byte at the end,
    // and stoi raises or stops early at a character that is not a hex digit.
    if (digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), isHex)) {
        throw BadRequest("body_hex: expected pairs of hexadecimal digits");
    }
    std::string bytes;
    for (std::size_t index = 0; index < digits.size(); index += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

std::string HexFromBytes(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // Read as unsigned char so that the shift gives an index from 0 to 15; a negative char would
    // index outside the table. The byte 0xAF gives "af".
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

// The count of requests a fault answers from "once" or "count"; none: until cleared.
std::optional<std::size_t> ParseCount(const json& body)
{
    auto isBoolean = [](const json& value) { return value.is_boolean(); };
    auto isInteger = [](const json& value) { return value.is_number_integer(); };
    const std::optional<bool> once = Optional<bool>(body, "once", isBoolean, "true or false");
    const std::optional<std::int64_t> count =
        Optional<std::int64_t>(body, "count", isInteger, "a whole number of requests, at least 1");
    // Tests presence, not value: {"once": false, "count": 3} is refused too.
    if (once && count) {
        throw BadRequest("count: give either once or count, not both");
    }
    if (count) {
        // Zero must not get through: Take decrements before it compares with 0, so a count of 0
        // would wrap around to a huge number.
        if (*count < 1) {
            throw BadRequest("count: expected a whole number of requests, at least 1");
        }
        return static_cast<std::size_t>(*count);
    }
    // Neither member given, or once true, means one request; once false means no count, so the
    // fault stays until cleared.
    return once.value_or(true) ? std::optional<std::size_t>(1) : std::nullopt;
}

}  // namespace

std::string StandardReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
    }
}

Fault ParseFault(const json& body)
{
    if (!body.is_object()) {
        throw BadRequest("body: expected an object describing the fault");
    }
    auto isString = [](const json& value) { return value.is_string(); };
    auto isBoolean = [](const json& value) { return value.is_boolean(); };
    auto isInteger = [](const json& value) { return value.is_number_integer(); };

    Fault fault;
    fault.Path = Optional<std::string>(body, "path", isString, "a string").value_or("");
    // A missing path has become "" and fails here as well. Take compares paths for equality, so
    // this is a whole path and not a prefix.
    if (!fault.Path.starts_with("/") || fault.Path.starts_with("/sandbox/")) {
        throw BadRequest("path: expected the path of a marketplace request, such as \"/exch/v4/prices\"");
    }
    // Take compares the method exactly, so "post" has to be stored as "POST" to match.
    fault.Method = AsciiUpper(Optional<std::string>(body, "method", isString, "a string").value_or(""));
    fault.Count = ParseCount(body);
    fault.Delay = std::chrono::milliseconds(
        Optional<std::int64_t>(body, "delay_ms", isInteger, "a whole number of milliseconds").value_or(0));
    if (fault.Delay.count() < 0) {
        throw BadRequest("delay_ms: expected a whole number of milliseconds, not negative");
    }
    fault.Drip = std::chrono::milliseconds(
        Optional<std::int64_t>(body, "drip_ms", isInteger, "a whole number of milliseconds").value_or(0));
    if (fault.Drip.count() < 0) {
        throw BadRequest("drip_ms: expected a whole number of milliseconds, not negative");
    }
    fault.Drop = Optional<bool>(body, "drop", isBoolean, "true or false").value_or(false);
    fault.Status = Optional<int>(body, "status", isInteger, "an HTTP status code");
    // Codes without a phrase in StandardReasonPhrase are accepted: 599 gets the reason "Unknown"
    // unless the body gives one.
    if (fault.Status && (*fault.Status < 100 || *fault.Status > 999)) {
        throw BadRequest("status: expected an HTTP status code of three digits");
    }
    // Needs the status read above. Only a missing reason is filled in; an explicit "" stays empty.
    fault.Reason = Optional<std::string>(body, "reason", isString, "a string")
                       .value_or(fault.Status ? StandardReasonPhrase(*fault.Status) : "");
    fault.HttpVersion = Optional<std::string>(body, "http_version", isString, "a string").value_or("HTTP/1.1");
    if (fault.HttpVersion != "HTTP/1.0" && fault.HttpVersion != "HTTP/1.1") {
        throw BadRequest("http_version: expected \"HTTP/1.0\" or \"HTTP/1.1\"");
    }
    if (HoldsLineBreak(fault.Reason)) {
        throw BadRequest("reason: expected a reason phrase without line breaks");
    }
    if (auto headers = body.find("headers"); headers != body.end()) {
        if (!headers->is_object()) {
            throw BadRequest("headers: expected an object of header names and texts");
        }
        // The JSON object holds its members sorted by name, so Headers follows that order and not
        // the order written in the body.
        for (const auto& [name, value] : headers->items()) {
            // The type test has to come first, since get<std::string> raises the library's own
            // error on a value that is not a string.
            if (!value.is_string() || name.empty() || HoldsLineBreak(name) || HoldsLineBreak(value.get<std::string>())) {
                throw BadRequest("headers." + name + ": expected a header text without line breaks");
            }
            fault.Headers.emplace_back(name, value.get<std::string>());
        }
    }
    auto text = Optional<std::string>(body, "body", isString, "a string");
    auto hex = Optional<std::string>(body, "body_hex", isString, "a string of hexadecimal digits");
    if (text && hex) {
        throw BadRequest("body_hex: give either body or body_hex, not both");
    }
    // Hex can carry bytes that a JSON string cannot, such as those that are not valid UTF-8. With
    // neither member the body is empty.
    fault.Body = hex ? BytesFromHex(*hex) : text.value_or("");
    // Zero is a valid value here and differs from a missing member, which leaves
    // ApplyAfterRequests empty.
    if (auto after = Optional<std::int64_t>(body, "apply_after_requests", isInteger,
                                            "a whole number of requests, 0 or more")) {
        if (*after < 0) {
            throw BadRequest("apply_after_requests: expected a whole number of requests, 0 or more");
        }
        fault.ApplyAfterRequests = static_cast<std::size_t>(*after);
    }
    if (fault.ApplyAfterRequests && !fault.Status && !fault.Drop) {
        throw BadRequest("apply_after_requests: expected with a status or a drop");
    }
    // Has to follow the decoding of the body. A drop does not replace the status here: {"path":
    // "/a", "drop": true, "body": "x"} is refused, while an empty body or an empty headers object
    // passes.
    if (!fault.Status && (!fault.Body.empty() || !fault.Headers.empty())) {
        throw BadRequest("status: expected with a fault body or headers");
    }
    return fault;
}

json Fault::ToJson() const
{
    json headers = json::object();
    for (const auto& [name, value] : Headers) {
        headers[name] = value;
    }
    // The body is shown as hex whichever member it came from, because serializing a JSON string
    // that is not valid UTF-8 raises an error.
    json result = {
        {"path", Path}, {"method", Method}, {"drop", Drop}, {"delay_ms", Delay.count()},
        {"headers", std::move(headers)}, {"body_hex", HexFromBytes(Body)},
    };
    if (Count) {
        result["count"] = *Count;
    }
    if (Drip.count() > 0) {
        result["drip_ms"] = Drip.count();
    }
    if (ApplyAfterRequests) {
        result["apply_after_requests"] = *ApplyAfterRequests;
    }
    // Reason and version belong to the status line, so they are left out without a status, even
    // though HttpVersion always has a default.
    if (Status) {
        result["status"] = *Status;
        result["reason"] = Reason;
        result["http_version"] = HttpVersion;
    }
    return result;
}

void FaultList::Add(Fault fault)
{
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultList::Take(const std::string& method, const std::string& path)
{
    std::lock_guard lock(mutex_);
    // Earlier faults win: one with an empty method hides a later one for the same path until it is
    // used up.
    auto found = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& fault) {
        return fault.Path == path && (fault.Method.empty() || fault.Method == method);
    });
    if (found == faults_.end()) {
        return std::nullopt;
    }
    // Copied before the countdown, because the erase below destroys the element. The copy's Count
    // therefore still includes this request: a count of 2 is returned as 2, then as 1, and then
    // the fault is gone.
    Fault fault = *found;
    if (found->Count && --*found->Count == 0) {
        faults_.erase(found);
    }
    return fault;
}

void FaultList::Clear()
{
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Counts faults, not the requests they still have to answer: one fault with a count of 5 gives 1.
std::size_t FaultList::Count() const
{
    std::lock_guard lock(mutex_);
    return faults_.size();
}

json FaultList::ToJson() const
{
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const Fault& fault : faults_) {
        list.push_back(fault.ToJson());
    }
    return list;
}

}  // namespace korvantis::sandbox
