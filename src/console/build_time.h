// When the program was built, for the home page.
#pragma once

#include <string_view>

namespace qor::console {

// RFC 3339 with nine fraction digits and the offset, e.g. "2021-05-14T09:20:15.258771300+08:00".
extern const std::string_view BUILD_TIME;

}  // namespace qor::console
