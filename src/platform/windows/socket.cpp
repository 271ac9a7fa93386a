/*
 * Waits up to the bound for the socket to accept writes, giving true when it does and false on
 * timeout.
 */
#include <winsock2.h>

#include "platform/platform.h"

namespace qor::platform {

Result<bool> wait_writable(NativeSocket socket, std::chrono::milliseconds bound) {
  WSAPOLLFD entry{static_cast<SOCKET>(socket), POLLWRNORM, 0};
  int ready = ::WSAPoll(&entry, 1, static_cast<INT>(bound.count()));
  if (ready == SOCKET_ERROR) return os_error(::WSAGetLastError());
  return ready > 0;
}

}  // namespace qor::platform
