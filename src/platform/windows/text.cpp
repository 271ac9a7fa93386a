/*
 * Converts between the program's UTF-8 text and the UTF-16 that Windows calls take, each time
 * sizing the result with a first call and filling it with a second.
 */
#include "platform/windows/text.h"

#include <windows.h>

#include <climits>

namespace qor::platform::windows {

std::wstring wide(std::string_view utf8) {
  // Empty input, or input too long for the int length the call takes, gives an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int size = static_cast<int>(utf8.size());
  int count = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(count), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, result.data(), count);
  return result;
}

Result<std::string> narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > INT_MAX) return fail("text too long to convert");
  int size = static_cast<int>(utf16.size());
  // WC_ERR_INVALID_CHARS makes a lone surrogate fail the sizing call with 0 instead of being
  // replaced.
  int count = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  if (count == 0) return fail("text is not valid Unicode");
  std::string result(static_cast<std::size_t>(count), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), size, result.data(), count,
                        nullptr, nullptr);
  return result;
}

}  // namespace qor::platform::windows
