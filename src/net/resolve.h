// A peer's addresses within its connect bound, however slow the system's resolver is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

namespace qor::net {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

struct Resolved {
  bool ran_out = false;  // the deadline came before the resolver's answer
  boost::system::error_code error;
  Endpoints endpoints;
};

// An IP literal is used as it is; a name is looked up by the system's resolver on a thread of
// its own, unless the deadline has passed already. At the deadline the wait ends, whatever the
// lookup does: it finishes later on that thread, holding no run time, request or lock. The caller's
// executor runs one handler at a time (a run time on one thread, or a strand), as every run time of
// the program does.
boost::asio::awaitable<Resolved> resolve_by(std::string host, std::string port,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace qor::net
