/*
 * Turns text into numbers, formats a padded one, moves whole files and streams in and out of
 * strings, and masks the user information in URLs. The integer functions share ReadInteger and the
 * float ones ReadFloat; both report bad text by returning false with value untouched, and the
 * public functions pass that on or turn it into a ConversionError. ReadFloat takes only the comma
 * as separator, so ParseFloat must change the first point before calling it. Stream and file
 * failures are raised as std::runtime_error.
 */
#include "common/Helpers.h"

#include "platform/FileDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <system_error>

namespace korvantis {

namespace {

bool IsDigit(char c)
{
    // std::isdigit is undefined for negative char values, which non-ASCII bytes are where char is
    // signed; this comparison takes any byte.
    return c >= '0' && c <= '9';
}

std::size_t SkipBlanks(std::string_view text, std::size_t position)
{
    while (position < text.size() && text[position] == ' ') {
        ++position;
    }
    return position;
}

template <class Integer>
bool ReadInteger(std::string_view text, Integer& value)
{
    std::size_t position = SkipBlanks(text, 0);
    bool negative = false;
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        negative = text[position] == '-';
        ++position;
    }
    if (position == text.size()) {
        return false;
    }
    const auto maximum = static_cast<uint64_t>(std::numeric_limits<Integer>::max());
    // The negative range reaches one further: for int32_t, 2147483648 is accepted after "-" but
    // not without it.
    const uint64_t limit = negative ? maximum + 1 : maximum;
    uint64_t magnitude = 0;
    for (; position < text.size(); ++position) {
        if (!IsDigit(text[position])) {
            return false;
        }
        const auto digit = static_cast<uint64_t>(text[position] - '0');
        // Tests the room before multiplying, so magnitude cannot pass limit. For int32_t,
        // 214748364 followed by 7 passes, as (2147483647 - 7) / 10 is 214748364; followed by 8 it
        // fails, as the quotient drops to 214748363.
        if (magnitude > (limit - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic wraps instead of overflowing, so the lowest value, whose
    // magnitude Integer cannot hold, converts as well.
    value = static_cast<Integer>(negative ? 0 - magnitude : magnitude);
    return true;
}

// The conversion with "," as the only decimal separator, after the first "." has become one.
bool ReadFloat(std::string_view text, long double& value)
{
    std::string number;  // the same number in the form std::from_chars reads
    number.reserve(text.size() + 1);
    std::size_t position = SkipBlanks(text, 0);
    if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
        // std::from_chars rejects a leading "+", so only a minus is copied.
        if (text[position] == '-') {
            number += '-';
        }
        ++position;
    }
    int64_t digitCount = 0;
    int64_t integerDigits = 0;
    bool separatorSeen = false;
    bool significantSeen = false;
    int64_t significantIndex = 0;  // of the first non-zero digit, among the integer or the fraction digits
    bool significantInFraction = false;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (IsDigit(c)) {
            // Remembers where the first non-zero digit stands, which tells the number's size if
            // std::from_chars finds it out of range. Leading zeros must not count: "0,001" gives
            // index 2 in the fraction.
            if (c != '0' && !significantSeen) {
                significantSeen = true;
                significantInFraction = separatorSeen;
                significantIndex = separatorSeen ? digitCount - integerDigits : integerDigits;
            }
            number += c;
            ++digitCount;
            if (!separatorSeen) {
                ++integerDigits;
            }
        } else if (c == ',' && !separatorSeen) {
            number += '.';
            separatorSeen = true;
        } else {
            // An exponent, trailing blanks or an invalid character, told apart below; a point or a
            // second comma ends here too.
            break;
        }
    }
    if (digitCount == 0) {
        return false;
    }
    int64_t exponent = 0;
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        bool exponentNegative = false;
        number += 'e';
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
            exponentNegative = text[position] == '-';
            number += text[position];
            ++position;
        }
        const std::size_t exponentStart = position;
        while (position < text.size() && IsDigit(text[position])) {
            if (exponent < 1'000'000'000) {  // enough to tell overflow from underflow
                exponent = exponent * 10 + (text[position] - '0');
            }
            number += text[position];
            ++position;
        }
        // std::from_chars would read "1e" as 1 and stop before the "e"; here such text is invalid.
        if (position == exponentStart) {
            return false;
        }
        if (exponentNegative) {
            exponent = -exponent;
        }
    }
    if (SkipBlanks(text, position) != text.size()) {
        return false;
    }
    long double result = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    if (error == std::errc::result_out_of_range) {
        // Above 1 it overflowed, which is an error; below 1 it is too small and reads as zero.
        const int64_t magnitude = significantInFraction ? -significantIndex : integerDigits - significantIndex;
        // For "1,5e9999", 1 integer digit less index 0 gives 1, and 1 + 9999 is above 0: overflow.
        // For "0,001e-9999", index 2 gives -2, and -2 - 9999 is below 0: zero.
        if (magnitude + exponent > 0) {
            return false;
        }
        value = number[0] == '-' ? -0.0L : 0.0L;
        return true;
    }
    if (error != std::errc{} || end != number.data() + number.size()) {
        return false;
    }
    value = result;
    return true;
}

std::string SystemMessage(int errorNumber)
{
    return std::error_code(errorNumber, std::system_category()).message();
}

}  // namespace

long double ParseFloat(std::string_view text)
{
    // Only the first point changes, so "1.5" becomes "1,5", while "1.2.3" becomes "1,2.3" and
    // fails at the remaining point. The message below still quotes the text as given.
    std::string commaText(text);
    if (const std::size_t point = commaText.find('.'); point != std::string::npos) {
        commaText[point] = ',';
    }
    long double value = 0;
    if (!ReadFloat(commaText, value)) {
        throw ConversionError("'" + std::string(text) + "' is not a valid floating point value");
    }
    return value;
}

int32_t ParseInt(std::string_view text)
{
    int32_t value = 0;
    if (!ReadInteger(text, value)) {
        throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

bool TryParseInt(std::string_view text, int32_t& value)
{
    return ReadInteger(text, value);
}

bool TryParseInt64(std::string_view text, int64_t& value)
{
    return ReadInteger(text, value);
}

bool TryParseFloat(std::string_view text, double& value)
{
    try {
        const long double number = ParseFloat(text);
        // long double may hold larger numbers than double, and converting one of those would be
        // undefined, so it is refused before value is touched.
        if (std::fabs(number) > std::numeric_limits<double>::max()) {
            return false;
        }
        value = static_cast<double>(number);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string StreamToString(std::iostream& stream)
{
    if (stream.bad()) {
        throw std::runtime_error("Cannot read the stream: it has failed");
    }
    // An earlier read to the end may have left failbit set, which would make seekg fail. bad() is
    // tested first because clear() erases that state too.
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios::beg);
    if (!stream || size < 0) {
        throw std::runtime_error("Cannot read the stream: it cannot be positioned");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    stream.read(text.data(), size);
    if (stream.gcount() != size) {
        throw std::runtime_error("Cannot read the stream: " + std::to_string(stream.gcount()) + " of " +
                                 std::to_string(size) + " bytes read");
    }
    return text;
}

void StringToStream(std::string_view text, std::ostream& stream)
{
    if (text.empty()) {
        return;
    }
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!stream) {
        throw std::runtime_error("Cannot write " + std::to_string(text.size()) + " bytes to the stream");
    }
}

std::string ShownUrl(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t authorityStart = scheme + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    // The last "@" before the path, query or fragment ends the user information, so an "@" inside
    // the password is masked with it and one in the path is ignored.
    const std::size_t at = url.substr(0, authorityEnd).rfind('@');
    if (at == std::string_view::npos || at < authorityStart) {
        return std::string(url);
    }
    // In "shop:pw@host" the user ends at the colon. In "shop@host:80" the colon comes after the
    // "@", so std::min picks the "@"; the user is "shop" both times.
    const std::string_view user = url.substr(authorityStart, std::min(url.find(':', authorityStart), at) - authorityStart);
    return std::string(url.substr(0, authorityStart)) + std::string(user) + ":***" + std::string(url.substr(at));
}

void StringToFile(std::string_view text, const std::filesystem::path& fileName)
{
    FileDescriptor file = OpenFileNotFollowingLinks(fileName, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (!file.IsOpen()) {
        throw std::runtime_error("Cannot create file \"" + fileName.string() + "\". " +
                                 OpenFailureText(fileName, errno));
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped; after
        // EINTR nothing was written and the call is repeated.
        const ssize_t written = ::write(file.Get(), data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot write file \"" + fileName.string() + "\". " + SystemMessage(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (const int error = file.Close(); error != 0) {
        throw std::runtime_error("Cannot write file \"" + fileName.string() + "\". " + SystemMessage(error));
    }
}

std::string FileToString(const std::filesystem::path& fileName)
{
    FileDescriptor file = OpenFileNotFollowingLinks(fileName, O_RDONLY);
    if (!file.IsOpen()) {
        throw std::runtime_error("Cannot open file \"" + fileName.string() + "\". " + OpenFailureText(fileName, errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        // Reads until end of file instead of asking for the size first, so the text does not
        // depend on a length measured earlier.
        const ssize_t read = ::read(file.Get(), buffer, sizeof buffer);
        if (read < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Cannot read file \"" + fileName.string() + "\". " + SystemMessage(errno));
        }
        if (read == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(read));
    }
}

std::string ZeroPad3(int32_t number)
{
    const bool negative = number < 0;
    // Widened first, because the negative of the lowest int32_t does not fit in int32_t.
    const std::string digits = std::to_string(negative ? -int64_t{number} : int64_t{number});
    const std::size_t width = negative ? 2 : 3;
    std::string text = negative ? "-" : "";
    if (digits.size() < width) {
        text.append(width - digits.size(), '0');
    }
    return text + digits;
}

}  // namespace korvantis
