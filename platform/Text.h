#pragma once

#include <string_view>

namespace korvantis {

// The text without the characters up to blank (blanks and control characters) at both ends.
std::string_view Trim(std::string_view text);

}  // namespace korvantis
