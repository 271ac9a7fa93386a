#include "console/printer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

#include "base/duration_text.h"
#include "link/http_client.h"
#include "link/net_error.h"
#include "link/resolve.h"

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Status> print_label(std::string host, std::uint16_t port, std::string_view label,
                                    PrinterBounds bounds) {
  const std::string address = host + ":" + std::to_string(port);
  const auto connect_deadline = std::chrono::steady_clock::now() + bounds.connect;
  auto resolved = co_await resolve_by(host, std::to_string(port), connect_deadline);
  if (resolved.ran_out) {
    co_return fail("printer " + address + ": " + host + " was not resolved within " +
                   seconds_text(bounds.connect));
  }
  if (resolved.error) co_return fail("printer " + address + ": " + net_error_text(resolved.error));

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(connect_deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(resolved.endpoints, as_result);
  if (connect_error == beast::error::timeout) {
    co_return fail("printer " + address + ": no connection within the time allowed");
  }
  if (connect_error) co_return fail("printer " + address + ": " + net_error_text(connect_error));

  stream.expires_after(bounds.write);
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(label.data(), label.size()), as_result);
  (void)written;
  if (write_error == beast::error::timeout) {
    co_return fail("printer " + address + ": the label was not written within the time allowed");
  }
  if (write_error) co_return fail("printer " + address + ": " + net_error_text(write_error));

  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  co_return Status{};
}

}  // namespace

Status send_label(std::string_view host, std::uint16_t port, std::string_view label,
                  PrinterBounds bounds) {
  return run_to_completion([&] { return print_label(std::string(host), port, label, bounds); });
}

}  // namespace qor::console
