// A label printer: a plain TCP listener that answers nothing and records the bytes of every
// connection, for the unit tests on loopback and the system tests beside the real program.
// Holds its address and port while it lives.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

class FakePrinter {
 public:
  // A printer that never reads holds every connection open without taking its bytes.
  explicit FakePrinter(bool reads = true) : FakePrinter("127.0.0.1", 0, reads) {}
  FakePrinter(const std::string& address, std::uint16_t port, bool reads = true)
      : reads_(reads), acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;
  ~FakePrinter() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The bytes of the connections the client has closed, in the order they were closed; waits up
  // to 10 s for `count` of them.
  std::vector<std::string> closed_connections(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return closed_.size() >= count; });
    std::vector<std::string> closed;
    for (const std::size_t index : closed_) closed.push_back(received_[index]);
    return closed;
  }

  // What every connection sent up to now, closed or not, in the order the connections came.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Connections accepted so far, closed or not.
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::size_t index = 0;
    char buffer[4096];
  };

  void accept() {
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](boost::system::error_code error) {
      if (error) return;
      {
        std::lock_guard lock(mutex_);
        connection->index = received_.size();
        received_.emplace_back();
      }
      if (reads_) {
        read(connection);
      } else {
        held_.push_back(connection);
      }
      accept();
    });
  }

  void read(std::shared_ptr<Connection> connection) {
    connection->socket.async_read_some(
        boost::asio::buffer(connection->buffer),
        [this, connection](boost::system::error_code error, std::size_t n) {
          std::lock_guard lock(mutex_);
          received_[connection->index].append(connection->buffer, n);
          if (!error) {
            read(connection);
            return;
          }
          // Read to the end: the client has closed the connection.
          closed_.push_back(connection->index);
          changed_.notify_all();
        });
  }

  bool reads_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Connection>> held_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::vector<std::size_t> closed_;
  std::thread thread_;
};

}  // namespace qor::testing
