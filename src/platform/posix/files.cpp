/*
 * Creates a new empty file only when the path is free, and reports whether this call made it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace qor::platform {

Result<bool> create_new_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // O_EXCL turns an existing path into EEXIST, which is returned as false rather than as an
    // error.
    if (errno == EEXIST) return false;
    return os_error(errno);
  }
  ::close(fd);
  return true;
}

}  // namespace qor::platform
