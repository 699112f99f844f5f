#include "engine/EngineText.h"

#include "engine/ExchangeDb.h"
#include "platform/CodePage.h"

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
    return ToWellFormedUtf8(text, EngineCharacterSet());
}

std::string FromMarketplaceText(std::string_view utf8)
{
    return FromUtf8(utf8, EngineCharacterSet());
}

}  // namespace korvantis
