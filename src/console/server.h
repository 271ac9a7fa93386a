// The console's web server: its own settings, the route table and serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "console/http.h"

namespace qor::console {

enum class LogLevel { off, critical, normal, debug };

// The server's own settings; the defaults hold unless console.toml or QOR_CONSOLE_* change them.
struct ServerSettings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8000;
  unsigned workers = 0;  // 0: twice the logical processors
  std::chrono::seconds keep_alive{5};
  std::chrono::seconds timeout{5};  // for reading a request and for writing its answer
  std::size_t form_limit = 32 * 1024;
  LogLevel log_level = LogLevel::normal;
  // Names besides this computer's own by which the console is reached, for the routes that
  // store, print or send.
  std::vector<std::string> hosts;
  // Where the settings came from, for the start-up lines.
  std::string source = "defaults";
};

// An environment variable's value, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// Reads the file named by QOR_CONSOLE_CONFIG (else console.toml in the working folder), then the
// QOR_CONSOLE_* variables over it. Fails with which setting is wrong and why.
Result<ServerSettings> load_server_settings(const Environment& environment);

// The routes of the console, in the order they are matched.
std::vector<Route> console_routes();

// `client_ip`: "X-Real-IP" counts only from a loopback peer (a proxy on this computer).
Result<ClientIp> client_ip(const Request& request);

// True when a page of another site made the request. Either the browser says so:
// "Sec-Fetch-Site" is "cross-site", or "Origin" is "null" or names another host and port than
// "Host" (from a loopback peer, a proxy on this computer, "X-Forwarded-Host" will do too). Or
// the host the browser asked for does not name this console: an IP address, "localhost" or one
// of `names` (compared without regard to case) does, whatever the port. A request without these
// headers, "Host" among them, is not cross-site.
bool is_cross_site(const Request& request, bool peer_is_loopback,
                   const std::vector<std::string>& names);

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

// The server's reading and answering of connections without a socket, for fuzzing: one state,
// its routes and its worker pool serve every connection in turn, and a connection leaves
// nothing behind for the next. One caller at a time.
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

// The body of the web-console thread: creates the tables, reads the settings (an invalid one
// ends the process with status 1) and serves the routes until the process ends.
void web_console();

}  // namespace qor::console
