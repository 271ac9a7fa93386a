// A small WebSocket client (RFC 6455) over plain TCP. It never answers a ping or a close by
// itself: every message goes to the caller, who answers through the writing half. The reading
// and the writing half each belong to one thread and may be used at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "link/frames.h"
#include "platform/result.h"

namespace qor {

// Connecting and the opening handshake together take no longer than this.
inline constexpr std::chrono::milliseconds WEBSOCKET_CONNECT_BOUND{5000};

namespace websocket_detail {
struct Connection;
}

// Ends a read that is waiting, from any thread: that read, and every later one, gives a close
// without code, so the link ends as if the server had closed it. Writing still works, so the
// close can be answered.
class WebSocketCloser {
 public:
  void shut_down();

 private:
  friend class WebSocketClient;
  std::shared_ptr<websocket_detail::Connection> connection_;
};

class WebSocketReader {
 public:
  // The next whole message, or an error when the connection breaks, ends or carries a bad frame.
  Result<Message> read();

 private:
  friend class WebSocketClient;
  std::shared_ptr<websocket_detail::Connection> connection_;
  MessageReader frames_;
};

class WebSocketWriter {
 public:
  // Writes the message as one masked frame.
  Status write(const Message& message);
  // Writes a close frame without payload.
  Status write_close();

 private:
  friend class WebSocketClient;
  std::shared_ptr<websocket_detail::Connection> connection_;
};

// A connected client. The TCP connection is closed once the client, or both of its halves and
// every closer, are gone.
class WebSocketClient {
 public:
  // Connects to a "ws://host[:port][/path]" address and performs the opening handshake,
  // requesting `protocol` as the only sub-protocol.
  static Result<WebSocketClient> connect(std::string_view url, std::string_view protocol,
                                         std::chrono::milliseconds bound = WEBSOCKET_CONNECT_BOUND);

  WebSocketCloser closer() const;
  // The two halves; the client is empty afterwards.
  std::pair<WebSocketReader, WebSocketWriter> split() &&;

 private:
  std::shared_ptr<websocket_detail::Connection> connection_;
  MessageReader frames_;  // holds the bytes that came right after the handshake's answer
};

}  // namespace qor
