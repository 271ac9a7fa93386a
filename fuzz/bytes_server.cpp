#include "bytes_server.h"

#include <algorithm>

#include "bytes_stream.h"
#include "console/session.h"

namespace qor::console {

BytesServer::BytesServer(const ServerSettings& settings, std::vector<Route> routes) {
  ServerSettings in_force = settings;
  in_force.workers = std::max(1u, in_force.workers);
  state_ = std::make_unique<Server::State>(in_force, std::move(routes), in_force.hosts);
}

BytesServer::~BytesServer() = default;

std::string BytesServer::answer(std::string_view input, std::size_t piece) {
  std::string output;
  boost::asio::io_context& io = state_->io;
  // The last connection ran the context out of work, which left it stopped.
  io.restart();
  boost::asio::co_spawn(
      io,
      state_->serve_connection(BytesStream(io.get_executor(), input, piece, output), "127.0.0.1"),
      state_->connection_ended());
  // Returns once the connection has ended: its handler calls came back from the workers.
  io.run();
  return output;
}

}  // namespace qor::console
