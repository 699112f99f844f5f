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

}  // namespace korvantis
