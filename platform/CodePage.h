#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvantis {

// Conversions between the 8-bit text of a database connection and UTF-8. The character
// set is a Firebird connection character set name ("WIN1251", "UTF8", "KOI8R", "NONE" ...),
// matched without regard to case; an unknown name raises std::runtime_error naming it.
// "UTF8"/"UNICODE_FSS" and "NONE"/"OCTETS" leave the bytes as they are. Both functions are
// safe to call from several threads.

// Text in the character set to UTF-8. A byte sequence the character set does not define
// becomes "?".
std::string ToUtf8(std::string_view text, std::string_view characterSet);

// UTF-8 to text in the character set. Malformed UTF-8 (also for "UTF8") gives an empty
// text; a character the character set cannot represent becomes "?". "NONE"/"OCTETS" copy
// the bytes unchecked.
std::string FromUtf8(std::string_view utf8, std::string_view characterSet);

// ToUtf8 for text that must be well-formed UTF-8 (a request to the marketplace): where the
// character set passes bytes unchanged ("UTF8", "UNICODE_FSS", "NONE", "OCTETS"), every byte
// that is not part of a well-formed sequence becomes "?".
std::string ToWellFormedUtf8(std::string_view text, std::string_view characterSet);

// True when no character of the set but the ASCII ones holds a byte that JSON's syntax gives
// a meaning (a control character, '"' or '\\'), so JSON can be escaped byte by byte in it.
// False for SJIS_0208, CP943C, BIG_5, GBK and GB18030, whose two-byte characters may end in
// the byte of a backslash.
bool IsJsonTransparent(std::string_view characterSet);

// Well-formed as RFC 3629 says: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// The first `characters` characters of a UTF-8 text, never cut inside one; a byte that is not
// part of a well-formed sequence counts as one character.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t characters);

}  // namespace korvantis
