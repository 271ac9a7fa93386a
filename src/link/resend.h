// The test mark: the remembered chip once more to the laser server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace qor {

// LAST_CHIP once more to the laser server of the current settings, the answer's body printed as
// text. Reports nothing itself; any status of the answer counts as success.
boost::asio::awaitable<Status> resend_last_chip();

}  // namespace qor
