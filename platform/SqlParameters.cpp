/*
 * Scans the statement once from left to right, copying text and putting "?" in place of names.
 * Literals, quoted identifiers and comments are recognized first and copied whole, so a colon or
 * question mark inside them is not taken for a parameter. Every "?" written outside them adds one
 * entry to NameAtPosition, which keeps the two in step.
 */
#include "platform/SqlParameters.h"

#include "platform/Text.h"

namespace korvantis {

namespace {

bool IsNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '$';
}

}  // namespace

PositionalStatement ToPositionalParameters(std::string_view sql)
{
    PositionalStatement result;
    result.Sql.reserve(sql.size());
    std::size_t i = 0;
    // Without a terminator the rest of the text is copied, so an unclosed literal or comment ends
    // the scan.
    auto copyUntil = [&](std::string_view terminator) {
        std::size_t end = sql.find(terminator, i);
        end = end == std::string_view::npos ? sql.size() : end + terminator.size();
        result.Sql.append(sql.substr(i, end - i));
        i = end;
    };
    while (i < sql.size()) {
        char c = sql[i];
        if (c == '\'') {
            // A doubled quote inside a literal ends one literal and starts the next: same text.
            result.Sql += c;
            ++i;
            copyUntil("'");
        } else if (c == '"') {
            result.Sql += c;
            ++i;
            copyUntil("\"");
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            copyUntil("\n");
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            result.Sql += "/*";
            i += 2;
            copyUntil("*/");
        } else if (c == ':' && i + 1 < sql.size() && IsNameStart(sql[i + 1])) {
            std::size_t start = ++i;
            while (i < sql.size() && IsNameChar(sql[i])) {
                ++i;
            }
            result.NameAtPosition.push_back(AsciiUpper(sql.substr(start, i - start)));
            result.Sql += '?';
        } else {
            if (c == '?') {
                // The empty name holds the place: "?, :b" gives "" and "B".
                result.NameAtPosition.emplace_back();
            }
            result.Sql += c;
            ++i;
        }
    }
    return result;
}

}  // namespace korvantis
