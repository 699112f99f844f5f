/*
 * Turns texts in the connection's character set into single UTF-8 lines of bounded length.
 * ShownText converts first, then joins the lines, then cuts, so the limit counts bytes of the
 * finished line. JournalText calls it with a limit no text reaches and cuts by itself, so that its
 * longer note replaces the plain dots.
 */
#include "service/OperatorText.h"

#include "platform/CodePage.h"

#include <exception>
#include <limits>

namespace korvantis {

namespace {

// Cuts a UTF-8 text at a character's start after `longest` bytes; true when it was cut.
bool CutAtCharacter(std::string& text, std::size_t longest)
{
    if (text.size() <= longest) {
        return false;
    }
    std::size_t cut = longest;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
    return true;
}

}  // namespace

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
        // The line feed that follows writes the separator, so "a\r\nb" becomes "a; b" and not "a;
        // ; b".
        if (utf8[index] == '\r' && index + 1 < utf8.size() && utf8[index + 1] == '\n') {
            continue;
        }
        line += utf8[index] == '\r' || utf8[index] == '\n' ? std::string("; ") : std::string(1, utf8[index]);
    }
    // The dots come on top of the limit: with 200, a cut line has at most 203 bytes.
    if (CutAtCharacter(line, longest)) {
        line += "...";
    }
    return line;
}

std::string JournalText(std::string_view text, const std::string& characterSet)
{
    std::string line = ShownText(text, characterSet, std::numeric_limits<std::size_t>::max());
    if (CutAtCharacter(line, kLongestJournalText)) {
        line += "... (cut at " + std::to_string(kLongestJournalText) + " bytes; the log file has the whole line)";
    }
    return line;
}

}  // namespace korvantis
