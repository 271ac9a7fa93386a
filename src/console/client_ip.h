// `client_ip`: the client's address that the rows of a stored form record.
#pragma once

#include "base/result.h"
#include "console/http.h"

namespace qor::console {

// "X-Real-IP" counts only from a loopback peer (a proxy on this computer), and only as a bare
// address; otherwise the peer's address is the client's.
Result<ClientIp> client_ip(const Request& request);

}  // namespace qor::console
