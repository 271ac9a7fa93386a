// Connecting out within a bound, the steps every peer takes: the name's lookup, the connect and
// TCP_NODELAY, all by one deadline. Each peer words the failure itself. Only the network
// sources include it: it holds Beast's stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace qor::net {

// The step at which connecting stopped.
enum class ConnectFault {
  resolve_ran_out,  // the deadline came before the name's addresses
  resolve_failed,
  connect_ran_out,  // no address accepted the connection before the deadline
  connect_failed,
  set_up_failed,  // connected, but TCP_NODELAY could not be set
};

struct ConnectFailure {
  ConnectFault fault;
  boost::system::error_code error;  // the system's error; none when the deadline ran out
};

// Connects the stream to host:port by the deadline, trying the addresses in turn, and sets
// TCP_NODELAY. An IP literal is used as it is; a name is resolved with resolve_by, within the
// same deadline. The deadline stays on the stream, for the steps that share the bound.
// Nothing when the stream is connected.
boost::asio::awaitable<std::optional<ConnectFailure>> connect_by(
    boost::beast::tcp_stream& stream, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline);

}  // namespace qor::net
