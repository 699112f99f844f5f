#pragma once

#include <string>
#include <string_view>

namespace korvantis {

// Percent-encodes every byte except the letters, the digits and ! $ ' ( ) * , - . ;
// the others, the underscore and the tilde included, become "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view text);

}  // namespace korvantis
