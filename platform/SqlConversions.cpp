/*
 * Converts between text, integers, doubles and scaled decimals, where a 64-bit value stands for
 * value times ten to the power of scale: 12345 with scale -2 is 123.45. ScaledToText wraps
 * AssignScaledText, and ScaledToDouble goes through that text. The conversions that can fail
 * return false, and their output may be used only after true. They keep no state beyond a constant
 * table of powers.
 */
#include "platform/SqlConversions.h"

#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvantis {

namespace {

// The index is the exponent. The table ends at 10^18, the largest power of ten that fits in a
// signed 64-bit integer.
constexpr std::int64_t kPowersOfTen[] = {
    1LL, 10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL, 100000000LL,
    1000000000LL, 10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
    100000000000000LL, 1000000000000000LL, 10000000000000000LL, 100000000000000000LL,
    1000000000000000000LL};

}  // namespace

std::string ScaledToText(std::int64_t value, int scale)
{
    std::string text;
    AssignScaledText(text, value, scale);
    return text;
}

// Writes into the caller's string so that its memory can be reused over many values. It is sized
// once and filled in place.
void AssignScaledText(std::string& text, std::int64_t value, int scale)
{
    // Work with the magnitude as unsigned so that the minimum 64-bit value prints too.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // A 64-bit magnitude has at most 20 digits, so to_chars cannot run out of room and its error
    // needs no check.
    char digits[24];
    const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    const std::size_t sign = value < 0 ? 1 : 0;
    // A positive scale appends zeros: 7 with scale 3 gives "7000". Scale 0 appends none and writes
    // no point.
    if (scale >= 0) {
        const std::size_t zeros = static_cast<std::size_t>(scale);
        text.resize(sign + count + zeros);
        char* out = text.data();
        if (sign != 0) {
            *out++ = '-';
        }
        std::memcpy(out, digits, count);
        std::memset(out + count, '0', zeros);
        return;
    }
    // The integer part ("0" when every digit is a decimal), the point, then the decimals,
    // padded with zeros in front when there are fewer digits than decimals.
    const std::size_t decimals = static_cast<std::size_t>(-scale);
    const std::size_t whole = count > decimals ? count - decimals : 0;
    // Room for the sign, at least one integer digit, the point and the decimals. For -5 with scale
    // -2 that is 1 + 1 + 1 + 2 = 5 characters, "-0.05".
    text.resize(sign + (whole == 0 ? 1 : whole) + 1 + decimals);
    char* out = text.data();
    if (sign != 0) {
        *out++ = '-';
    }
    if (whole == 0) {
        *out++ = '0';
    } else {
        out = std::copy_n(digits, whole, out);
    }
    *out++ = '.';
    // For 5 with two decimals, count is 1 and whole is 0, so one zero precedes the digit. With
    // 12345 the padding is 0.
    const std::size_t padding = decimals - (count - whole);
    std::memset(out, '0', padding);
    std::memcpy(out + padding, digits + whole, count - whole);
}

// Accumulates digits without the point and rounds halves away from zero: "12.345" with scale -2
// collects 1234, sees the 5 and gives 1235. Exponents are refused, and value is written only on
// success.
bool TextToScaled(std::string_view text, int scale, std::int64_t& value)
{
    text = TrimCharacters(text, " ");
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    if (scale > 0) {
        return false;
    }
    const int decimals = -scale;
    __int128 result = 0;
    int fractionDigits = 0;
    bool seenPoint = false;
    bool seenDigit = false;
    bool roundUp = false;
    bool done = false;
    for (char c : text) {
        if (c == '.') {
            if (seenPoint) {
                return false;
            }
            seenPoint = true;
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        seenDigit = true;
        // Digits after the rounding digit no longer count, but they are still checked, so "1.239x"
        // fails.
        if (done) {
            continue;
        }
        if (seenPoint && fractionDigits == decimals) {
            roundUp = c >= '5';
            done = true;
            continue;
        }
        result = result * 10 + (c - '0');
        if (seenPoint) {
            ++fractionDigits;
        }
        // A loose limit that keeps the next multiplication by ten far inside 128 bits. The exact
        // range is tested at the end, after rounding and sign.
        if (result > (static_cast<__int128>(1) << 64)) {
            return false;
        }
    }
    // Refuses a lone point, while "1." and ".5" are accepted.
    if (!seenDigit) {
        return false;
    }
    // Supplies decimals the text left out: "3.1" with scale -3 goes from 31 to 3100.
    for (; fractionDigits < decimals; ++fractionDigits) {
        result *= 10;
        if (result > (static_cast<__int128>(1) << 64)) {
            return false;
        }
    }
    if (roundUp) {
        ++result;
    }
    if (negative) {
        result = -result;
    }
    // Tested after negation because the negative range reaches one further: 9223372036854775808
    // fits only with a minus sign.
    if (result < std::numeric_limits<std::int64_t>::min() || result > std::numeric_limits<std::int64_t>::max()) {
        return false;
    }
    value = static_cast<std::int64_t>(result);
    return true;
}

bool IntegerToScaled(std::int64_t integer, int scale, std::int64_t& value)
{
    if (scale > 0) {
        std::int64_t divisor = kPowersOfTen[std::min(scale, 18)];
        std::int64_t quotient = integer / divisor;
        std::int64_t remainder = integer % divisor;
        // Division truncates toward zero, so the remainder carries the sign of the integer. For
        // 1250 with scale 2 the quotient is 12 and the remainder 50; doubled it reaches 100,
        // giving 13. Likewise -1250 gives -13.
        if (remainder * 2 >= divisor) {
            ++quotient;
        } else if (remainder * 2 <= -divisor) {
            --quotient;
        }
        value = quotient;
        return true;
    }
    // Beyond the table any non-zero integer would overflow, so only zero converts.
    if (-scale > 18) {
        return integer == 0 ? (value = 0, true) : false;
    }
    // 5 with scale -2 becomes 500. The builtin reports overflow instead of leaving it undefined.
    return !__builtin_mul_overflow(integer, kPowersOfTen[-scale], &value);
}

bool DoubleToScaled(double number, int scale, std::int64_t& value)
{
    if (!std::isfinite(number)) {
        return false;
    }
    long double scaled = static_cast<long double>(number) * std::pow(10.0L, -scale);
    long double rounded = std::round(scaled);
    // The upper bound is exclusive because 2^63 itself does not fit, while the lower bound -2^63
    // does. Testing before the cast matters, since casting a number out of range is undefined.
    if (rounded < -9223372036854775808.0L || rounded >= 9223372036854775808.0L) {
        return false;
    }
    value = static_cast<std::int64_t>(rounded);
    return true;
}

double ScaledToDouble(std::int64_t value, int scale)
{
    if (scale == 0) {
        return static_cast<double>(value);
    }
    // Through the exact decimal text, so 1234.50 becomes the double nearest to 1234.5.
    double result = 0;
    std::string text = ScaledToText(value, scale);
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

std::string DoubleToText(double value)
{
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "NaN" : (value > 0 ? "INF" : "-INF");
    }
    // Fixed notation can be long: the largest double has 309 digits, and the tiniest need over 320
    // decimals. 512 characters hold either. Without a precision, to_chars writes the fewest digits
    // that read back as the same double, so 0.1 stays "0.1".
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, error == std::errc{} ? end : buffer);
}

bool TextToDouble(std::string_view text, double& value)
{
    text = TrimCharacters(text, " ");
    // from_chars accepts a minus sign but no plus, so the plus is removed here.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    double result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result, std::chars_format::general);
    // The end must be reached as well, because from_chars stops quietly at the first character it
    // cannot use: "1.5x" would otherwise read as 1.5. Exponents such as "1e3" are accepted.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    value = result;
    return true;
}

bool TextToInt64(std::string_view text, std::int64_t& value)
{
    text = TrimCharacters(text, " ");
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    std::int64_t result = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // Numbers outside 64 bits set the error, and a leftover such as the ".0" in "12.0" fails the
    // end test.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return false;
    }
    value = result;
    return true;
}

}  // namespace korvantis
