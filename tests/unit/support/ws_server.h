// A WebSocket server for tests, built on Boost.Beast so it checks our client against another
// implementation: it sends what the test asks on the newest connection and records every
// message and control frame it receives. Plain HTTP requests on the same port get the answers
// of a handler, as the control software's query interface does. Loopback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/frames.h"

namespace qor::testing {

// What a client asked for in its opening handshake.
struct Handshake {
  std::string target;
  std::string key;
  std::string version;
  std::string protocol;
};

struct QueryAnswer {
  unsigned status = 200;
  std::string body;
};

// Whether the server reads what a client sends once the connection is upgraded. One that never
// reads stands for a peer whose side stopped taking our bytes; its small socket buffers fill
// after a few hundred small frames.
enum class Reading { on, off };

class WebSocketServer {
 public:
  using HttpHandler = std::function<QueryAnswer(const std::string& target)>;

  // Listens on 127.0.0.1 at the port (0: a free one), answering each upgrade with the
  // sub-protocol that was asked for.
  explicit WebSocketServer(std::uint16_t port = 0, Reading reading = Reading::on);
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>"
  std::string url() const;

  // Closes the listener and drops every connection; start() listens again on the same port.
  void stop();
  void start();

  // Answers requests that ask for no upgrade (the query interface beside the event stream);
  // without a handler they get a 404. The handler runs on the server's thread.
  void answer_http(HttpHandler handler);
  std::vector<std::string> http_targets() const;

  // Sent on the newest WebSocket connection, in the order asked.
  void send_text(std::string text);
  // One frame of a text message: the first of a message goes as text, the next ones as its
  // continuations, up to the one that is `last`. The payload is sent as it is, UTF-8 or not.
  void send_text_frame(std::string payload, bool last);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void send_pong(std::string payload);
  void send_close(std::uint16_t code, std::string reason);
  // Sends pings with the payload one after another until that connection ends: as fast as they
  // go out, or at most so many each millisecond.
  void flood_pings(std::string payload, std::size_t per_millisecond = 0);
  // Pings sent by flood_pings so far.
  std::size_t flood_pings_sent() const;
  // Frames of the other sends written whole so far.
  std::size_t frames_sent() const;
  // Ends the TCP connection without a close frame.
  void drop();

  // Waits (at most `bound`) until so many upgrades were accepted, messages received, or
  // connections ended; false when the bound ran out first.
  static constexpr std::chrono::seconds WAIT{5};
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds bound = WAIT);
  bool wait_for_received(std::size_t count, std::chrono::milliseconds bound = WAIT);
  bool wait_for_disconnects(std::size_t count, std::chrono::milliseconds bound = WAIT);

  std::size_t connections() const;
  std::size_t disconnects() const;
  std::vector<Handshake> handshakes() const;
  // Messages and control frames from every connection, in arrival order. A close without
  // payload has no code and an empty reason.
  std::vector<Message> received() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace qor::testing
