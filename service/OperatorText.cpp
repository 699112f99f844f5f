#include "service/OperatorText.h"

#include "platform/CodePage.h"

#include <exception>

namespace korvantis {

std::string ShownText(std::string_view text, const std::string& characterSet, std::size_t longest)
{
    std::string utf8;
    try {
        utf8 = ToUtf8(text, characterSet);
    } catch (const std::exception&) {
        utf8 = std::string(text);
    }
    std::string line;
    for (std::size_t index = 0; index < utf8.size(); ++index) {
        if (utf8[index] == '\r' && index + 1 < utf8.size() && utf8[index + 1] == '\n') {
            continue;
        }
        line += utf8[index] == '\r' || utf8[index] == '\n' ? std::string("; ") : std::string(1, utf8[index]);
    }
    if (line.size() > longest) {
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        line = line.substr(0, cut) + "...";
    }
    return line;
}

}  // namespace korvantis
