#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The UTF-8 forms of the bytes of a character set of one byte per character, a byte it does
// not define as "?": what ToUtf8 converts such a set with, for a caller that converts byte by
// byte while it does other work in the same pass.
class SingleByteUtf8 {
public:
    // The set by its iconv name; raises std::runtime_error when iconv does not know it.
    explicit SingleByteUtf8(const char* iconvName);

    // Writes the byte's form (one to three bytes) at out, which has room for four bytes (the
    // fourth may be overwritten); gives the end of the form.
    char* Write(char* out, unsigned char byte) const
    {
        std::memcpy(out, &forms_[byte], sizeof forms_[byte]);
        return out + lengths_[byte];
    }
    // The most bytes a form takes.
    std::size_t Longest() const { return longest_; }
    std::string ToUtf8(std::string_view text) const;

private:
    // Each byte's form in its first lengths_[byte] bytes.
    std::array<std::uint32_t, 256> forms_{};
    std::array<std::uint8_t, 256> lengths_{};
    std::size_t longest_ = 1;
};

// The forms of an ASCII-compatible set of one byte per character (WIN1251, KOI8R, ISO8859_1
// ...), kept for the calling thread and valid as long as it runs; nullptr for the others
// ("UTF8", "NONE", the sets of several bytes per character), which convert only through ToUtf8.
const SingleByteUtf8* SingleByteUtf8Of(std::string_view characterSet);

// True when the conversions above know the set by that name.
bool IsKnownCharacterSet(std::string_view characterSet);

// A text of the connection's set as a database whose own set is storageSet can keep it: each
// character storageSet cannot represent becomes "?" (and, where the connection passes bytes
// unchecked, each byte that is not part of a well-formed UTF-8 sequence), so that the server
// never refuses it for a character. A storage set that keeps bytes ("NONE", "OCTETS") or every
// character ("UTF8"), or the connection's own set, leaves the text as it is.
std::string StorableText(std::string_view text, std::string_view connectionSet, std::string_view storageSet);

// The first character of a well-formed UTF-8 text that the character set cannot represent, in
// UTF-8; empty when it represents every one (as "NONE", "OCTETS" and "UTF8" do).
std::string FirstCharacterNotIn(std::string_view utf8, std::string_view characterSet);

// Well-formed as RFC 3629 says: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsWellFormedUtf8(std::string_view text);

// The first `characters` characters of a UTF-8 text, never cut inside one; a byte that is not
// part of a well-formed sequence counts as one character.
std::string_view Utf8Prefix(std::string_view utf8, std::size_t characters);

}  // namespace korvantis
