/*
 * Works on single bytes without a locale, so the bytes of multi-byte characters pass unchanged.
 * The trimming functions return views into the caller's text, which must outlive them, while
 * upper-casing and splitting return copies.
 */
#include "platform/Text.h"

#include <algorithm>

namespace korvantis {

namespace {

char AsciiUpperCharacter(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string_view Trim(std::string_view text)
{
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // would be trimmed as blanks.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view TrimCharacters(std::string_view text, std::string_view characters)
{
    const std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return text.substr(text.size());
    }
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string AsciiUpper(std::string_view text)
{
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), AsciiUpperCharacter);
    return upper;
}

bool EqualsIgnoringAsciiCase(std::string_view left, std::string_view right)
{
    // Given both ends, std::equal returns false for different lengths instead of reading past the
    // shorter text.
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](char a, char b) { return AsciiUpperCharacter(a) == AsciiUpperCharacter(b); });
}

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text.substr(start, i - start));
            // CR LF counts as one break: "a\r\n\nb" gives "a", "" and "b".
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    // A closing line break adds no empty last line, and an empty text gives no lines.
    if (start < text.size()) {
        lines.emplace_back(text.substr(start));
    }
    return lines;
}

}  // namespace korvantis
