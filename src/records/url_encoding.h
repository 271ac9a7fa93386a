// Percent-encoding of the values that links carry.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex digits, so a link
// value reads back through the form decoding as exactly itself.
void append_url_encoded(std::string& link, std::string_view value);
std::string url_encode(std::string_view value);

}  // namespace qor
