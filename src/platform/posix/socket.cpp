#include <poll.h>

#include <cerrno>

#include "platform/platform.h"

namespace qor::platform {

Result<bool> wait_writable(NativeSocket socket, std::chrono::milliseconds bound) {
  pollfd entry{static_cast<int>(socket), POLLOUT, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
  if (ready < 0) {
    // A signal only cuts the wait short; the caller waits again while its bound lasts.
    if (errno == EINTR) return false;
    return os_error(errno);
  }
  return ready > 0;
}

}  // namespace qor::platform
