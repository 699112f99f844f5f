#include "engine/EngineText.h"

#include "engine/ExchangeDb.h"
#include "platform/CodePage.h"

#include <stdexcept>

namespace korvantis {

namespace {

// The engine's 8-bit texts are in the connection's character set; WIN1251 until a host sets one.
std::string EngineCharacterSet()
{
    return ExchangeDb != nullptr ? ExchangeDb->CharacterSet() : "WIN1251";
}

}  // namespace

std::string EngineText(std::string_view utf8)
{
    return FromUtf8(utf8, EngineCharacterSet());
}

std::string ToMarketplaceText(std::string_view text)
{
    return ToWellFormedUtf8(text, OutgoingCharacterSet());
}

std::string OutgoingCharacterSet()
{
    const std::string characterSet = EngineCharacterSet();
    // The JSON of a request is escaped in the connection's set, byte by byte.
    if (!IsJsonTransparent(characterSet)) {
        throw std::runtime_error("The connection's character set " + characterSet +
                                 " cannot carry JSON: its two-byte characters may end in the byte of a backslash; "
                                 "expected UTF8 or a single-byte set");
    }
    return characterSet;
}

std::string FromMarketplaceText(std::string_view utf8)
{
    return FromUtf8(utf8, EngineCharacterSet());
}

namespace {

// The first characters of a text of the connection's set, never cut inside one: a byte each
// in a set of one byte per character, as UTF-8 otherwise.
std::string_view EnginePrefix(std::string_view text, std::size_t characters)
{
    if (text.size() <= characters) {
        return text;
    }
    if (SingleByteUtf8Of(EngineCharacterSet()) != nullptr) {
        return text.substr(0, characters);
    }
    return Utf8Prefix(text, characters);
}

}  // namespace

std::string BoundedEcho(std::string_view text)
{
    const std::string_view kept = EnginePrefix(text, kLongestEcho);
    if (kept.size() == text.size()) {
        return std::string(text);
    }
    return std::string(kept) + "\r\n... (" + std::to_string(text.size() - kept.size()) + " more bytes left out)";
}

namespace {

// A value between the quote marks given (none, or single quotes), cut as QuotedValue says.
std::string ShownValue(std::string_view text, std::string_view quote)
{
    const std::string_view kept = EnginePrefix(text, kLongestQuotedValue);
    std::string shown = std::string(quote) + std::string(kept);
    if (kept.size() == text.size()) {
        return shown + std::string(quote);
    }
    return shown + "..." + std::string(quote) + " (" + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace

std::string QuotedValue(std::string_view text)
{
    return ShownValue(text, "'");
}

std::string BoundedValue(std::string_view text)
{
    return ShownValue(text, "");
}

}  // namespace korvantis
