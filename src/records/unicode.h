// Unicode character data, from tables generated at build time out of the UCD files.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// True for characters above U+007F that are Alphabetic or in Nd, Nl or No.
bool is_alphabetic_or_number(char32_t c);
// The full upper-case mapping (SpecialCasing included: "ß" becomes "SS") of a UTF-8 text.
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_upper_full(std::string_view utf8);

}  // namespace qor
