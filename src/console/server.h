// The console's web server: listening, reading requests and answering them through the routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "console/http.h"
#include "console/server_settings.h"

namespace qor::console {

// A server listening on its address, with I/O threads and a pool of handler workers.
class Server {
 public:
  // Prints the settings in force, binds and starts serving; prints the address it serves on.
  static Result<std::unique_ptr<Server>> start(const ServerSettings& settings,
                                               std::vector<Route> routes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (differs from the settings' when they ask for port 0).
  std::uint16_t port() const;
  // Blocks until the server stops.
  void wait();
  // Stops serving; connections in progress are cut off.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};


}  // namespace qor::console
