#include "net/connect.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <utility>

#include "net/no_throw.h"
#include "net/resolve.h"

namespace qor::net {

boost::asio::awaitable<std::optional<ConnectFailure>> connect_by(
    boost::beast::tcp_stream& stream, std::string host, std::string port,
    std::chrono::steady_clock::time_point deadline) {
  auto resolved = co_await resolve_by(std::move(host), std::move(port), deadline);
  if (resolved.ran_out) co_return ConnectFailure{ConnectFault::resolve_ran_out, {}};
  if (resolved.error) co_return ConnectFailure{ConnectFault::resolve_failed, resolved.error};

  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(resolved.endpoints, no_throw);
  if (connect_error == boost::beast::error::timeout) {
    co_return ConnectFailure{ConnectFault::connect_ran_out, {}};
  }
  if (connect_error) co_return ConnectFailure{ConnectFault::connect_failed, connect_error};

  // A peer waits for the last bytes of what it is sent (a request, a pong): they must not wait
  // for the acknowledgement of the ones before.
  boost::system::error_code option_error;
  stream.socket().set_option(boost::asio::ip::tcp::no_delay(true), option_error);
  if (option_error) co_return ConnectFailure{ConnectFault::set_up_failed, option_error};
  co_return std::nullopt;
}

}  // namespace qor::net
