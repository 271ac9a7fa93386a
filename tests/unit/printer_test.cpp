/*
 * Tests send_label, which sends a label's bytes to a printer at a host and port and returns a
 * Status whose failure message begins "printer host:port: " before the reason. A fake printer
 * gives back the bytes of each connection once it closes, so the tests can check that every label
 * arrives whole on a connection of its own. Other cases bound the connect and write steps with
 * PrinterBounds and check that a refused port, a printer that reads nothing and a listener whose
 * queue is full each end in the matching message.
 */
#include "console/printer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "console/label.h"
#include "net/error_text.h"
#include "support/fake_http.h"
#include "support/fake_printer.h"
#include "support/full_listener.h"

namespace qor::console {
namespace {

using namespace std::chrono_literals;

TEST(SendLabel, WritesTheWholeLabelOnOneConnectionAndClosesIt) {
  testing::FakePrinter printer;
  // 4 MiB (4 << 20 bytes), far more than one write carries; the last byte differs from the rest so
  // the comparison also shows the label's tail arrived.
  std::string large(4 << 20, 'x');
  large.back() = 'E';
  ASSERT_TRUE(send_label("127.0.0.1", printer.port(), TEST_LABEL).ok());
  ASSERT_TRUE(send_label("127.0.0.1", printer.port(), large).ok());
  // Each label's bytes arrive whole and the connection ends: the printer has read to its end.
  EXPECT_EQ(printer.closed_connections(2),
            (std::vector<std::string>{std::string(TEST_LABEL), large}));
  // Two labels, two accepted connections: each send opens a connection of its own.
  EXPECT_EQ(printer.accepted(), 2u);
}

TEST(SendLabel, ResolvesAHostName) {
  testing::FakePrinter printer;
  const Status sent = send_label("localhost", printer.port(), "label");
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(printer.closed_connections(1), std::vector<std::string>{"label"});
}

TEST(SendLabel, FailsWhenNothingListens) {
  std::uint16_t port = 0;
  {
    // Binding port 0 makes the system pick a free loopback port; the acceptor is closed at the end
    // of the scope, so the port is known and nothing is listening on it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }
  const Status sent = send_label("127.0.0.1", port, TEST_LABEL);
  ASSERT_FALSE(sent.ok());
  // rfind with position 0 matches only at the start, so this checks the message begins with the
  // printer's prefix.
  EXPECT_EQ(sent.message().rfind("printer 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << sent.message();
}

TEST(SendLabel, FailsWhenThePrinterTakesNoBytesWithinTheBound) {
  testing::FakePrinter printer(/*reads=*/false);
  // Far more than the socket buffers of both ends hold.
  const std::string label(64 << 20, 'x');
  const Status sent =
      send_label("127.0.0.1", printer.port(), label, {.connect = 5s, .write = 200ms});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.message().find("not written within the time allowed"), std::string::npos)
      << sent.message();
}

TEST(SendLabel, FailsWhenTheConnectionIsNotMadeWithinTheBound) {
  // A listener that never accepts, its queue of one taken: a further connection gets no answer.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io);
  const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  full.open(loopback.protocol());
  full.bind(loopback);
  full.listen(0);
  boost::asio::ip::tcp::socket filler(io);
  filler.connect(full.local_endpoint());
  const Status sent = send_label("127.0.0.1", full.local_endpoint().port(), "label",
                                 {.connect = 300ms, .write = 1s});
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.message().find("no connection within the time allowed"), std::string::npos)
      << sent.message();
}

// Each step of connecting that stops is named in the printer's words.
TEST(SendLabel, NamesTheStepOfConnectingThatStopped) {
  testing::FullListener full;
  const std::uint16_t nobody = testing::unused_loopback_port();
  // The expected text is built with the same error_text call, so the case holds whatever wording
  // it gives for a refused connection.
  const std::string refused = net::error_text(boost::asio::error::connection_refused);
  const struct {
    std::string host;
    std::uint16_t port;
    PrinterBounds bounds;
    std::string text;
  } cases[] = {
      // No time left for the lookup: it is never started.
      {"localhost",
       full.port(),
       {.connect = 0ms, .write = 1s},
       "printer localhost:" + std::to_string(full.port()) +
           ": localhost was not resolved within 0 s"},
      {"127.0.0.1",
       full.port(),
       {.connect = 300ms, .write = 1s},
       "printer 127.0.0.1:" + std::to_string(full.port()) +
           ": no connection within the time allowed"},
      {"127.0.0.1", nobody, {}, "printer 127.0.0.1:" + std::to_string(nobody) + ": " + refused},
  };
  for (const auto& c : cases) {
    const Status sent = send_label(c.host, c.port, "label", c.bounds);
    ASSERT_FALSE(sent.ok()) << c.text;
    // The whole message is compared, not just its prefix, so both the step and its wording are
    // checked.
    EXPECT_EQ(sent.message(), c.text);
  }
}

}  // namespace
}  // namespace qor::console
