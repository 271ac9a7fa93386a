/*
 * Picks the client's address, trusting a readable X-Real-IP only from a loopback peer and
 * otherwise using the peer, and writes it with address_text so equal addresses give equal text.
 */
#include "console/client_ip.h"

#include "console/address.h"

namespace qor::console {

Result<ClientIp> client_ip(const Request& request) {
  auto peer = parse_address(request.peer);
  if (peer && is_loopback(*peer)) {
    if (auto real = request.header("X-Real-IP")) {
      if (auto address = parse_address(*real)) return ClientIp{address_text(*address)};
    }
  }
  if (peer) return ClientIp{address_text(*peer)};
  return fail("the client's address is unknown");
}

}  // namespace qor::console
