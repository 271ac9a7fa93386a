// A loopback listener that never accepts, its queue of one taken: a further connection gets no
// answer, so connecting to it runs out at its bound.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace qor::testing {

class FullListener {
 public:
  FullListener() {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    listener_.open(loopback.protocol());
    listener_.bind(loopback);
    listener_.listen(0);
    filler_.connect(listener_.local_endpoint());
  }

  std::uint16_t port() const { return listener_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor listener_{io_};
  boost::asio::ip::tcp::socket filler_{io_};
};

}  // namespace qor::testing
