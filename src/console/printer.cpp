/*
 * Sends one label to a network printer. send_label runs the coroutine print_label to completion;
 * it connects under one deadline that also covers resolving the name, writes the label under a
 * separate timeout, then shuts down the sending side and closes. Each failure becomes a Status
 * whose text names the printer as host:port.
 */
#include "console/printer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

#include "base/duration_text.h"
#include "net/connect.h"
#include "net/error_text.h"
#include "net/no_throw.h"
#include "net/run_time.h"

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string connect_failure_text(const net::ConnectFailure& failed, const std::string& address,
                                 const std::string& host, std::chrono::milliseconds bound) {
  // Only the two time-outs get their own wording; every other fault reports the error code carried
  // in the failure.
  switch (failed.fault) {
    case net::ConnectFault::resolve_ran_out:
      return "printer " + address + ": " + host + " was not resolved within " + seconds_text(bound);
    case net::ConnectFault::connect_ran_out:
      return "printer " + address + ": no connection within the time allowed";
    case net::ConnectFault::resolve_failed:
    case net::ConnectFault::connect_failed:
    case net::ConnectFault::set_up_failed:
      break;
  }
  return "printer " + address + ": " + net::error_text(failed.error);
}

asio::awaitable<Status> print_label(std::string host, std::uint16_t port, std::string_view label,
                                    PrinterBounds bounds) {
  const std::string address = host + ":" + std::to_string(port);
  // An absolute deadline, so resolving and connecting together share bounds.connect.
  const auto connect_deadline = std::chrono::steady_clock::now() + bounds.connect;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  if (auto failed =
          co_await net::connect_by(stream, host, std::to_string(port), connect_deadline)) {
    co_return fail(connect_failure_text(*failed, address, host, bounds.connect));
  }

  // The stream's timer now bounds the write alone, and running out shows up as
  // beast::error::timeout.
  stream.expires_after(bounds.write);
  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(label.data(), label.size()), net::no_throw);
  (void)written;
  if (write_error == beast::error::timeout) {
    co_return fail("printer " + address + ": the label was not written within the time allowed");
  }
  if (write_error) co_return fail("printer " + address + ": " + net::error_text(write_error));

  boost::system::error_code ignored;
  // Shutting down the sending side before closing lets the printer see the label's end; errors
  // here are ignored because the label is already written.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
  co_return Status{};
}

}  // namespace

Status send_label(std::string_view host, std::uint16_t port, std::string_view label,
                  PrinterBounds bounds) {
  return net::run_to_completion(
      [&] { return print_label(std::string(host), port, label, bounds); });
}

}  // namespace qor::console
