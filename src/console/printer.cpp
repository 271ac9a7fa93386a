#include "console/printer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace qor::console {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Runs the context until the operation in flight has finished or the bound has run out.
bool finished_within(asio::io_context& io, std::chrono::milliseconds bound, const bool& done) {
  io.restart();
  io.run_for(bound);
  return done;
}

}  // namespace

Status send_label(std::string_view host, std::uint16_t port, std::string_view label,
                  PrinterBounds bounds) {
  const std::string address = std::string(host) + ":" + std::to_string(port);
  // Declared before the context, so they outlive any handler it still holds.
  error_code error;
  bool done = false;
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);

  resolver.async_resolve(
      std::string(host), std::to_string(port),
      [&](const error_code& resolved, const tcp::resolver::results_type& found) {
        if (resolved) {
          error = resolved;
          done = true;
          return;
        }
        asio::async_connect(socket, found, [&](const error_code& connected, const tcp::endpoint&) {
          error = connected;
          done = true;
        });
      });
  if (!finished_within(io, bounds.connect, done)) {
    return fail("printer " + address + ": no connection within the time allowed");
  }
  if (error) return fail("printer " + address + ": " + error.message());

  done = false;
  asio::async_write(socket, asio::buffer(label.data(), label.size()),
                    [&](const error_code& written, std::size_t) {
                      error = written;
                      done = true;
                    });
  if (!finished_within(io, bounds.write, done)) {
    return fail("printer " + address + ": the label was not written within the time allowed");
  }
  if (error) return fail("printer " + address + ": " + error.message());

  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  return {};
}

}  // namespace qor::console
