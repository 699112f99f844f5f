/*
 * Loads an ini file into a flat list of entries in file order and answers lookups from that list,
 * so the file is not read again after construction. The constructor stores section and key names
 * in upper case, and Find upper-cases what it is asked for, which is what makes matching ignore
 * case. ReadString, ValueExists and ReadInteger all go through Find.
 */
#include "platform/IniFile.h"

#include "platform/Text.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace korvantis {

namespace {

constexpr std::size_t kLongestValue = 2047;

// Blanks and tabs around a name or value; the line's CR of a Windows file goes at the end.
std::string_view TrimBlanks(std::string_view text)
{
    return TrimCharacters(text, " \t\r");
}

}  // namespace

IniFile::IniFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string line;
    std::string section;
    while (std::getline(file, line)) {
        std::string_view text = TrimBlanks(line);
        if (text.empty() || text.front() == ';') {
            continue;
        }
        if (text.front() == '[') {
            std::size_t close = text.find(']');
            // Text after the bracket is ignored, and without one the rest of the line is the name:
            // "[ Main ] x" and "[Main" both give MAIN.
            section = AsciiUpper(TrimBlanks(text.substr(1, close == std::string_view::npos ? text.npos : close - 1)));
            continue;
        }
        // The first "=" divides the line, so "a=b=c" gives key A the value "b=c".
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view value = TrimBlanks(text.substr(equals + 1));
        // The size check keeps a lone quote from matching itself. Blanks inside the quotes
        // survive, because trimming came first.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        entries_.push_back({section, AsciiUpper(TrimBlanks(text.substr(0, equals))),
                            std::string(value.substr(0, kLongestValue))});
    }
}

const IniFile::Entry* IniFile::Find(std::string_view section, std::string_view key) const
{
    std::string wantedSection = AsciiUpper(section);
    std::string wantedKey = AsciiUpper(key);
    // The scan runs in file order, so an earlier duplicate hides the later ones.
    for (const Entry& entry : entries_) {
        if (entry.Section == wantedSection && entry.Key == wantedKey) {
            return &entry;
        }
    }
    return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const
{
    const Entry* entry = Find(section, key);
    return entry != nullptr ? entry->Value : std::string(defaultValue);
}

bool IniFile::ValueExists(std::string_view section, std::string_view key) const
{
    return Find(section, key) != nullptr;
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const
{
    std::string text = ReadString(section, key, "");
    std::string_view digits = text;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) {
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    } else if (digits.starts_with("$")) {
        base = 16;
        digits.remove_prefix(1);
    }
    // Sixty-four bits leave room to negate before the range check: "-2147483648" passes through
    // 2147483648, which std::int32_t could not hold.
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Digits must reach the end of the text, so "12abc" gives the default.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return defaultValue;
    }
    value = negative ? -value : value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return defaultValue;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace korvantis
