#pragma once

// The output of korvantis-cycle-tool: one record a line, "<kind>" or "<kind> <text>", the
// text with its backslashes, CRs and LFs escaped so that a text with line ends stays on one line.

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvantis::testing {

inline std::string EscapeLine(std::string_view text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        default: escaped.push_back(c);
        }
    }
    return escaped;
}

inline std::string UnescapeLine(std::string_view escaped)
{
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            text.push_back(escaped[i]);
            continue;
        }
        char next = i + 1 < escaped.size() ? escaped[++i] : '\0';
        switch (next) {
        case '\\': text.push_back('\\'); break;
        case 'r': text.push_back('\r'); break;
        case 'n': text.push_back('\n'); break;
        default: throw std::runtime_error("A bad escape in a tool output line: " + std::string(escaped));
        }
    }
    return text;
}

}  // namespace korvantis::testing
