/*
 * Encodes text one byte at a time, so a multi-byte character becomes several escapes.
 */
#include "platform/PercentEncoding.h"

namespace korvantis {

namespace {

bool KeptAsIs(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.':
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string PercentEncode(std::string_view text)
{
    static const char kHexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    // Three output bytes per input byte is the longest result possible.
    encoded.reserve(text.size() * 3);
    for (char character : text) {
        // Unsigned, because a negative char would give a negative index below; 0xE9 splits into 14
        // and 9, giving "%E9".
        auto byte = static_cast<unsigned char>(character);
        if (KeptAsIs(byte)) {
            encoded += character;
        } else {
            encoded += '%';
            encoded += kHexDigits[byte >> 4];
            encoded += kHexDigits[byte & 0x0F];
        }
    }
    return encoded;
}

}  // namespace korvantis
