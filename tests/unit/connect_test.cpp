/*
 * Checks connect_by, a coroutine that resolves a host and port and connects a beast tcp_stream
 * before a deadline. It yields nullopt on success, or a ConnectFailure naming the failed step and
 * its error code. The local connect helper runs one such coroutine to the end on an io_context of
 * its own, and after a success it reads TCP_NODELAY from the stream's socket. Failure cases use a
 * FullListener whose connections are never accepted and a loopback port where nothing listens.
 */
#include "net/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "support/fake_http.h"
#include "support/full_listener.h"

namespace qor::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps an exception thrown out of the coroutine apart from a failure the coroutine reports.
struct Outcome {
  bool ended = false;  // the coroutine ended without an exception
  std::optional<ConnectFailure> failed;
  bool no_delay = false;  // TCP_NODELAY on the connected socket
};

Outcome connect(const std::string& host, const std::string& port, Clock::time_point deadline) {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  Outcome out;
  asio::co_spawn(io, connect_by(stream, host, port, deadline),
                 [&](std::exception_ptr thrown, std::optional<ConnectFailure> failed) {
                   out.ended = !thrown;
                   out.failed = failed;
                 });
  io.run();
  // The socket option is read only once the connect succeeded; otherwise no_delay stays false.
  if (out.ended && !out.failed) {
    tcp::no_delay option;
    boost::system::error_code ec;
    stream.socket().get_option(option, ec);
    out.no_delay = !ec && option.value();
  }
  return out;
}

TEST(ConnectBy, ConnectsToALiteralOrANameWithNoDelay) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor listens from construction, so
  // connects complete without any accept.
  tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Outcome got = connect(host, port, Clock::now() + 30s);
    ASSERT_TRUE(got.ended) << host;
    // The message is built only when the expectation fails, so failed is engaged there.
    EXPECT_FALSE(got.failed) << host << ": " << got.failed->error.message();
    EXPECT_TRUE(got.no_delay) << host;
  }
}

TEST(ConnectBy, NamesTheStepThatRanOutOrFailed) {
  testing::FullListener full;
  const std::string never_accepted = std::to_string(full.port());
  const std::string nobody = std::to_string(testing::unused_loopback_port());
  const struct {
    const char* what;
    std::string host;
    std::string port;
    Clock::time_point deadline;
    ConnectFault fault;
    boost::system::error_code error;
  } cases[] = {
      {"a name past its deadline is never looked up",
       "localhost",
       never_accepted,
       Clock::now() - 1s,
       ConnectFault::resolve_ran_out,
       {}},
      // Had the literal gone to the resolver, it would have run out there, as the name does.
      {"a literal past its deadline goes straight to the connect",
       "127.0.0.1",
       never_accepted,
       Clock::now() - 1s,
       ConnectFault::connect_ran_out,
       {}},
      {"a connection never accepted runs out at the deadline",
       "127.0.0.1",
       never_accepted,
       Clock::now() + 300ms,
       ConnectFault::connect_ran_out,
       {}},
      {"a port where nothing listens refuses", "127.0.0.1", nobody, Clock::now() + 30s,
       ConnectFault::connect_failed, asio::error::connection_refused},
  };
  for (const auto& c : cases) {
    const Outcome got = connect(c.host, c.port, c.deadline);
    ASSERT_TRUE(got.ended) << c.what;
    ASSERT_TRUE(got.failed) << c.what;
    EXPECT_EQ(got.failed->fault, c.fault) << c.what;
    // For the ran-out faults the expected error is an empty error_code, since running out carries
    // no system error.
    EXPECT_EQ(got.failed->error, c.error) << c.what << ": " << got.failed->error.message();
  }
}

TEST(ConnectBy, AResolverErrorIsTheLookupsFailure) {
  // A service that no system knows, beside an address: the resolver answers at once.
  const Outcome got = connect("127.0.0.1", "no-such-service-here", Clock::now() + 30s);
  ASSERT_TRUE(got.ended);
  ASSERT_TRUE(got.failed);
  EXPECT_EQ(got.failed->fault, ConnectFault::resolve_failed);
  // Only that some error is set; its value is the system resolver's.
  EXPECT_TRUE(got.failed->error);
}

}  // namespace
}  // namespace qor::net
