// The fresh run time per trigger (a contact end, a "Print", a test mark, a label): made for one
// run, driven to completion on the calling thread and dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "base/result.h"

namespace qor::net {

// Makes a fresh run time, runs the body on it to completion on the calling thread and drops it.
// An exception that leaves the body fails the run with its text.
Status run_to_completion(const std::function<boost::asio::awaitable<Status>()>& body);

}  // namespace qor::net
