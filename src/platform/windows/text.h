// UTF-8 inside the program, UTF-16 at every Windows call.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qor::platform::windows {

// Invalid UTF-8 comes out with replacement characters.
std::wstring wide(std::string_view utf8);
// Fails when the text is not valid UTF-16 (a lone surrogate).
Result<std::string> narrow(std::wstring_view utf16);

}  // namespace qor::platform::windows
