#pragma once

#include "platform/Text.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvantis {

// A text that is not the number it should be; the message names the text.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A number with "." or "," as the decimal separator, whatever the machine's locale: the
// first "." counts as ","; blanks (spaces) around, an optional sign, digits with at most
// one separator and an optional exponent ("1,5e3"); nothing else. Raises ConversionError
// "'<text>' is not a valid floating point value".
long double ParseFloat(std::string_view text);

// A whole number: leading blanks (spaces), an optional sign and decimal digits; trailing
// blanks or any other character make it invalid, as does a value outside int32_t.
// Raises ConversionError "'<text>' is not a valid integer value".
int32_t ParseInt(std::string_view text);

// As ParseInt, for int32_t and int64_t; false, with value unchanged, instead of raising.
bool TryParseInt(std::string_view text, int32_t& value);
bool TryParseInt64(std::string_view text, int64_t& value);

// ParseFloat stored as a double; false, with value unchanged, for bad text or a number
// outside the range of double.
bool TryParseFloat(std::string_view text, double& value);

// The stream's whole content, read from its start whatever its read position was; the read
// position ends at the end. Raises std::runtime_error when the stream fails.
std::string StreamToString(std::iostream& stream);

// Writes the text's bytes at the stream's current write position. An empty text does not
// touch the stream. Raises std::runtime_error when the stream fails.
void StringToStream(std::string_view text, std::ostream& stream);

// A URL as the log and CHECK show it: user information before the host ("name:password@")
// shown as "name:***@", so that no password is ever written out; any other URL as it is.
std::string ShownUrl(std::string_view url);

// Creates or truncates the file (never through a symbolic link) and writes exactly the text's
// bytes. Raises std::runtime_error naming the file and the system's reason.
void StringToFile(std::string_view text, const std::filesystem::path& fileName);
// The file's bytes (never through a symbolic link). Raises std::runtime_error naming the file
// and the system's reason.
std::string FileToString(const std::filesystem::path& fileName);

// A copy of a when flag is set, else of b.
template <class T>
T IfThenVariant(bool flag, const T& a, const T& b)
{
    return flag ? a : b;
}

// For texts, so that IfThenVariant(full, "POSTALLPRICES", "POSTPRICES") needs no type.
inline std::string IfThenVariant(bool flag, std::string_view a, std::string_view b)
{
    return std::string(flag ? a : b);
}

// Decimal digits padded with zeros to three: 7 gives "007", 1234 gives "1234". Negative
// numbers are padded to three characters with the sign: -7 gives "-07".
std::string ZeroPad3(int32_t number);

}  // namespace korvantis
