/*
 * Listens for TCP connections on one background thread that runs an io_context, where one
 * coroutine accepts connections and spawns a recording coroutine for each. Every accepted
 * connection reserves the next slot in received, under the lock, before its reader starts, so the
 * slots follow the order of arrival. Each reader appends to its own slot until the peer closes or
 * a read fails. The destructor stops the io_context and joins the thread.
 */
#include "peers.h"

#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace qor::system_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

struct RecordingListener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex lock;
  std::vector<std::string> received;

  asio::awaitable<void> record(tcp::socket socket, std::size_t index) {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::lock_guard guard(lock);
      received[index].append(buffer, n);
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard guard(lock);
        index = received.size();
        received.emplace_back();
      }
      asio::co_spawn(io, record(std::move(socket), index), asio::detached);
    }
  }
};

RecordingListener::RecordingListener(const std::string& address, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  state_->acceptor.open(endpoint.protocol());
  // reuse_address lets a test bind the port again soon after an earlier listener on it has closed.
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept(), asio::detached);
  // The lambda holds its own copy of state_, which keeps the State alive while io.run() uses it.
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

RecordingListener::~RecordingListener() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RecordingListener::port() const {
  // Reads the bound endpoint, so a listener made with port 0 reports the port the system picked.
  return state_->acceptor.local_endpoint().port();
}

std::vector<std::string> RecordingListener::received() const {
  std::lock_guard guard(state_->lock);
  return state_->received;
}

}  // namespace qor::system_test
