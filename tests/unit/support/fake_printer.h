// A label printer on loopback: records the bytes of every connection until the client closes it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <condition_variable>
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
  explicit FakePrinter(bool reads = true)
      : reads_(reads), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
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
    return closed_;
  }

  // Connections accepted so far, closed or not.
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::string bytes;
  };

  void accept() {
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](boost::system::error_code error) {
      if (error) return;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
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
    boost::asio::async_read(connection->socket, boost::asio::dynamic_buffer(connection->bytes),
                            [this, connection](boost::system::error_code, std::size_t) {
                              // Read to the end: the client has closed the connection.
                              std::lock_guard lock(mutex_);
                              closed_.push_back(std::move(connection->bytes));
                              changed_.notify_all();
                            });
  }

  bool reads_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Connection>> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> closed_;
  std::size_t accepted_ = 0;
  std::thread thread_;
};

}  // namespace qor::testing
