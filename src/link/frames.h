// WebSocket framing (RFC 6455) without any network: bytes in, whole messages out, and the
// masked frames a client writes. Kept apart from the socket so it can be fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/unicode.h"

namespace qor {

enum class MessageKind { text, binary, close, ping, pong };

// One whole message. For a close, `payload` is the reason and `close_code` the status code,
// both empty when the frame carried no payload.
struct Message {
  MessageKind kind = MessageKind::text;
  std::string payload;
  std::optional<std::uint16_t> close_code;

  bool operator==(const Message&) const = default;
};

// The largest message accepted, fragments together; the control software's events are small
// JSON objects, so anything near this is a fault, not an event.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 1024 * 1024;

// Reassembles the frames a server sends into messages. Control frames may arrive between the
// fragments of a message and are returned at once. A text message's UTF-8 is judged as its
// bytes arrive, so a byte that can never be valid fails at once. After a bad frame every call
// fails the same.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message = MAX_MESSAGE_SIZE) : max_message_(max_message) {}

  // Appends bytes received from the server.
  void feed(std::string_view bytes);
  // The next whole message, nothing when more bytes are needed, or the fault of a bad frame.
  Result<std::optional<Message>> next();

 private:
  Result<std::optional<Message>> failure(std::string text);
  // Whether the frame may come now (fragments and control frames in their order) and fits the
  // message bound.
  Status check_order_and_size(bool fin, std::uint8_t opcode, std::uint64_t length) const;

  std::size_t max_message_;
  std::string buffer_;
  std::size_t offset_ = 0;                 // bytes of buffer_ already taken
  std::optional<MessageKind> fragmented_;  // the kind of a message whose last fragment is due
  std::string fragments_;
  Utf8Check text_check_;     // the text message under way
  std::size_t checked_ = 0;  // payload bytes of the frame under way that text_check_ has had
  std::optional<std::string> fault_;
};

// One unfragmented client frame of the message, masked with the key. Control messages must
// not exceed 125 bytes of payload; a close carries its code and reason only when it has a code.
Result<std::string> client_frame(const Message& message, std::array<std::uint8_t, 4> mask);

}  // namespace qor
