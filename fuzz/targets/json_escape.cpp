// JsonEscape of any text: between quotes it is always a JSON string, and for UTF-8 input
// that string is the trimmed input; for WIN1251 input, after the conversion of the part.

#include "engine/JsonText.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/Text.h"

namespace {

using korvantis::fuzz::Check;

// The escaped text in quotes as the JSON string it reads as.
std::string ReadBack(const std::string& utf8Escaped)
{
    const nlohmann::json value = korvantis::fuzz::ParsedOrFailed("\"" + utf8Escaped + "\"", "the escaped text is JSON");
    Check(value.is_string(), "the escaped text is a JSON string", utf8Escaped);
    return value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace korvantis;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string escaped = JsonEscape(text);

    if (IsWellFormedUtf8(text)) {
        Check(ReadBack(escaped) == Trim(text), "a UTF-8 text reads back trimmed", text);
    }
    Check(ReadBack(ToWellFormedUtf8(escaped, "UTF8")) == ToWellFormedUtf8(Trim(text), "UTF8"),
          "a malformed UTF-8 text reads back with its bad bytes as '?'", text);
    Check(ReadBack(ToUtf8(escaped, "WIN1251")) == ToUtf8(Trim(text), "WIN1251"),
          "a WIN1251 text reads back converted", text);

    std::string appended = "x";
    AppendJsonEscaped(appended, text);
    if (IsWellFormedUtf8(text)) {
        Check(ReadBack(appended.substr(1)) == text, "an appended UTF-8 text reads back whole, untrimmed", text);
    }
    std::string appendedTrimmed = "x";
    AppendJsonEscaped(appendedTrimmed, Trim(text));
    Check(appendedTrimmed == "x" + escaped, "appending the trimmed text escapes as JsonEscape does", text);
    return 0;
}
