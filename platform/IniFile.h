#pragma once

// A read-only ini file, read the way the operating system's ini functions read one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

class IniFile {
public:
    // Reads the file at once; a missing or unreadable file reads as empty.
    explicit IniFile(const std::filesystem::path& path);

    // Sections and keys match without regard to case; the first of two equal keys wins;
    // blanks around a value are dropped and a value in matching quotes loses them; a value is
    // read up to 2047 characters. Lines starting with ";" are comments; no inline comments.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Whether the section holds the key, even with an empty value.
    bool ValueExists(std::string_view section, std::string_view key) const;
    // A decimal or hexadecimal ("0x", "$") whole number; anything else gives the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t defaultValue) const;

private:
    struct Entry {
        std::string Section;
        std::string Key;
        std::string Value;
    };
    // The first entry of the key in the section, or none.
    const Entry* Find(std::string_view section, std::string_view key) const;

    std::vector<Entry> entries_;
};

}  // namespace korvantis
