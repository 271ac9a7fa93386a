// The console server's reading and answering of connections without a socket, for the request
// fuzzer and the tests of the wire: one state, its routes and its worker pool serve every
// connection in turn, and a connection leaves nothing behind for the next. One caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/http.h"
#include "console/server.h"
#include "console/server_settings.h"

namespace qor::console {

class BytesServer {
 public:
  BytesServer(const ServerSettings& settings, std::vector<Route> routes);
  ~BytesServer();
  BytesServer(const BytesServer&) = delete;
  BytesServer& operator=(const BytesServer&) = delete;

  // Everything the server answers on one connection whose client sends `input`, in reads of
  // at most `piece` bytes, then ends its side.
  std::string answer(std::string_view input, std::size_t piece);

 private:
  std::unique_ptr<Server::State> state_;
};

}  // namespace qor::console
