#pragma once

// Byte-wise text helpers that know nothing of character sets beyond ASCII.

#include <string>
#include <string_view>
#include <vector>

namespace korvantis {

// The text without the characters up to blank (blanks and control characters) at both ends.
std::string_view Trim(std::string_view text);

// The text without any of the given characters at either end.
std::string_view TrimCharacters(std::string_view text, std::string_view characters);

// The text with ASCII letters in upper case; other bytes as they are.
std::string AsciiUpper(std::string_view text);

// True when the texts differ at most in the case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view left, std::string_view right);

// Splits a text into lines at CR LF, CR or LF (the form of a parameter list).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace korvantis
