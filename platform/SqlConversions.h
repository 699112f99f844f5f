#pragma once

// Text forms of the database's numbers, and the checked conversions between them.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvantis {

// A scaled integer (NUMERIC/DECIMAL) as plain decimal digits with its scale: 123450, -2 -> "1234.50".
std::string ScaledToText(std::int64_t value, int scale);
// The same text in place of what `text` held, in its room (for a caller that renders row after row).
void AssignScaledText(std::string& text, std::int64_t value, int scale);

// Plain decimal text ("-12.5", "3", ".25") as a scaled integer, rounding half away from zero
// past the scale. False when the text is no plain decimal number or the value does not fit.
bool TextToScaled(std::string_view text, int scale, std::int64_t& value);

// A whole number times ten to the power of minus scale; false when it does not fit.
bool IntegerToScaled(std::int64_t integer, int scale, std::int64_t& value);

// A double rounded to a scaled integer; false when it does not fit or is not finite.
bool DoubleToScaled(double number, int scale, std::int64_t& value);

double ScaledToDouble(std::int64_t value, int scale);

// The shortest text that reads back as the same double, in plain decimal notation.
std::string DoubleToText(double value);

// Plain decimal or exponent text as a double; false on anything else.
bool TextToDouble(std::string_view text, double& value);

// Optional sign and decimal digits with blanks around allowed; false when it does not fit.
bool TextToInt64(std::string_view text, std::int64_t& value);

}  // namespace korvantis
