// Requests that a foreign web page makes through the operator's browser.
#pragma once

#include <string>
#include <vector>

#include "console/http.h"

namespace qor::console {

// True when a page of another site made the request. Either the browser says so:
// "Sec-Fetch-Site" is "cross-site", or "Origin" is "null" or names another host and port than
// "Host" (from a loopback peer, a proxy on this computer, "X-Forwarded-Host" will do too). Or
// the host the browser asked for does not name this console: an IP address, "localhost" or one
// of `names` (compared without regard to case) does, whatever the port. A request without these
// headers, "Host" among them, is not cross-site.
bool is_cross_site(const Request& request, bool peer_is_loopback,
                   const std::vector<std::string>& names);

}  // namespace qor::console
