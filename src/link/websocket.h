// A small WebSocket client (RFC 6455) over plain TCP. It never answers a ping or a close by
// itself: every message goes to the caller, who answers through the writing half. The reading
// and the writing half each belong to one thread and may be used at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "link/frames.h"

namespace qor {

// Connecting and the opening handshake together take no longer than this.
inline constexpr std::chrono::milliseconds WEBSOCKET_CONNECT_BOUND{5000};
// Writing one message takes no longer than this: a server that stops reading cannot hold the
// writer.
inline constexpr std::chrono::milliseconds WEBSOCKET_WRITE_BOUND{5000};
// The handshake's answer (status line and fields) is a few hundred bytes; one longer than this
// is refused.
inline constexpr std::size_t HANDSHAKE_ANSWER_LIMIT = 8 * 1024;

namespace websocket_detail {
struct Connection;
}

// Ends both directions from any thread. A read that is waiting, and every later one, gives a
// close without code, so the link ends as if the server had closed it. A write that is waiting
// fails at once; later writes wait for nothing, so the close is still answered when the server
// has room for it, and nothing is held when it has none.
class WebSocketCloser {
 public:
  void shut_down() noexcept;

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
  std::vector<char> chunk_ = std::vector<char>(16 * 1024);
};

class WebSocketWriter {
 public:
  // Writes the message as one masked frame, within WEBSOCKET_WRITE_BOUND. After a write that
  // failed every later one fails at once: a frame may have been cut off, and a server that took
  // nothing for so long would not take a close either.
  Status write(const Message& message);
  // Writes a close frame without payload.
  Status write_close();

 private:
  friend class WebSocketClient;
  std::shared_ptr<websocket_detail::Connection> connection_;
  std::optional<Error> failed_;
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
