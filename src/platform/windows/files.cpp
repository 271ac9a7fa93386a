/*
 * Creates a new empty file only when nothing is at the path yet; an existing file gives false, and
 * any other failure gives an error.
 */
#include <windows.h>

#include "platform/platform.h"

namespace qor::platform {

Result<bool> create_new_file(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // CREATE_NEW refuses an existing file, and either code means the path was taken.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
    return os_error(static_cast<int>(code));
  }
  ::CloseHandle(file);
  return true;
}

}  // namespace qor::platform
