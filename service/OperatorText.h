#pragma once

// What the service shows a person (its status line, CHECK and STATUS): texts of the
// connection's character set in UTF-8, on one line and cut short.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvantis {

// The start of a shown text is enough; the log and the journal keep it whole.
inline constexpr std::size_t kLongestShownText = 200;

// A text of the connection's character set in UTF-8 (as it is when it cannot be converted),
// its line breaks made "; ", cut at a character's start after `longest` bytes with "...".
std::string ShownText(std::string_view text, const std::string& characterSet,
                      std::size_t longest = kLongestShownText);

// A line of the journal (the service's standard error) is cut after this many bytes; the log
// file keeps it whole.
inline constexpr std::size_t kLongestJournalText = 1000;

// A text of the connection's character set as the journal shows it: ShownText cut after
// kLongestJournalText bytes, saying so at its end.
std::string JournalText(std::string_view text, const std::string& characterSet);

}  // namespace korvantis
