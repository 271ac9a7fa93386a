/*
 * Turns the bytes a server sends into whole WebSocket messages, and builds the masked frames a
 * client writes. MessageReader::feed appends to buffer_, and next parses one header at a time with
 * read_header, checks it with check_order_and_size, feeds text payload to text_check_ as it
 * arrives, and either returns a control message at once or adds data frames to fragments_ until a
 * final frame. offset_, checked_, fragmented_ and fragments_ carry a frame or message that is only
 * partly read across calls. Once failure sets fault_, feed ignores bytes and next returns the same
 * error. client_frame uses none of this state.
 */
#include "link/frames.h"

#include <algorithm>

#include "records/unicode.h"

namespace qor {
namespace {

enum Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Enforced on both sides: by check_order_and_size for frames read and by client_frame for frames
// written.
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
constexpr std::string_view NOT_UTF8 = "protocol error: a text message that is not UTF-8";

// Codes a peer may send (RFC 6455 7.4): 1004 to 1006 and 1015 never travel on the wire.
bool is_valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// A frame's header as read off the wire.
struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  // 2 for a 7-bit length, 4 with a 16-bit extended length, 10 with a 64-bit one.
  std::size_t size = 0;  // bytes of the header itself
  std::uint64_t length = 0;
};

bool is_control(std::uint8_t opcode) {
  return (opcode & 0x08) != 0;
}

// The frame's header at the start of `rest`, nothing while its bytes are still to come, or the
// rule it breaks. Each rule is checked as soon as the bytes it needs are there.
Result<std::optional<FrameHeader>> read_header(std::string_view rest) {
  // An empty optional rather than a failure: the caller waits for more bytes and calls again.
  if (rest.size() < 2) return std::optional<FrameHeader>{};
  const auto b0 = static_cast<std::uint8_t>(rest[0]);
  const auto b1 = static_cast<std::uint8_t>(rest[1]);
  // The reserved bits and the mask bit need only the first two bytes, so they fail before any
  // extended length is read.
  if ((b0 & 0x70) != 0) return fail("protocol error: reserved bits set without an extension");
  if ((b1 & 0x80) != 0) return fail("protocol error: the server sent a masked frame");
  // The 7-bit length field; 126 and 127 mean a 16-bit or 64-bit length follows.
  FrameHeader frame{(b0 & 0x80) != 0, static_cast<std::uint8_t>(b0 & 0x0F), 2, b1 & 0x7Fu};
  if (frame.opcode != continuation && frame.opcode != text && frame.opcode != binary &&
      frame.opcode != close && frame.opcode != ping && frame.opcode != pong) {
    return fail("protocol error: unknown opcode " + std::to_string(frame.opcode));
  }
  if (frame.length == 126) {
    if (rest.size() < 4) return std::optional<FrameHeader>{};
    frame.length = (std::uint64_t{static_cast<std::uint8_t>(rest[2])} << 8) |
                   static_cast<std::uint8_t>(rest[3]);
    frame.size = 4;
    // A length of 100 sent in the 16-bit form fails here, because it fits the 7-bit field.
    if (frame.length < 126) return fail("protocol error: payload length not in its shortest form");
  } else if (frame.length == 127) {
    if (rest.size() < 10) return std::optional<FrameHeader>{};
    frame.length = 0;
    for (std::size_t i = 2; i < 10; ++i) {
      frame.length = (frame.length << 8) | static_cast<std::uint8_t>(rest[i]);
    }
    frame.size = 10;
    // The most significant bit of a 64-bit length must be zero.
    if ((frame.length >> 63) != 0) return fail("protocol error: payload length above 2^63");
    // Lengths up to 65535 fit the 16-bit form.
    if (frame.length < 65536) {
      return fail("protocol error: payload length not in its shortest form");
    }
  }
  return std::optional<FrameHeader>{frame};
}

// A ping, a pong or a close, whose code and reason are checked.
Result<Message> control_message(std::uint8_t opcode, std::string_view payload) {
  Message message;
  if (opcode == ping) message.kind = MessageKind::ping;
  if (opcode == pong) message.kind = MessageKind::pong;
  if (opcode == close) {
    message.kind = MessageKind::close;
    // One byte cannot hold a two-byte code.
    if (payload.size() == 1) return fail("protocol error: a close payload of one byte");
    if (payload.size() >= 2) {
      auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                             static_cast<std::uint8_t>(payload[1]));
      if (!is_valid_close_code(code)) {
        return fail("protocol error: invalid close code " + std::to_string(code));
      }
      message.close_code = code;
      // What is left after the code is the reason.
      payload.remove_prefix(2);
      if (!is_utf8(payload)) return fail("protocol error: a close reason that is not UTF-8");
    }
  }
  // A ping's payload is kept so the receive loop can echo it in the pong.
  message.payload = std::string(payload);
  return message;
}

std::uint8_t opcode_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::text:
      return text;
    case MessageKind::binary:
      return binary;
    case MessageKind::close:
      return close;
    case MessageKind::ping:
      return ping;
    case MessageKind::pong:
      return pong;
  }
  // Reached only for a value outside the enumerators.
  return binary;
}

}  // namespace

void MessageReader::feed(std::string_view bytes) {
  if (fault_) return;
  // Drop what was taken before the buffer grows, so it never holds more than one frame's worth.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Message>> MessageReader::failure(std::string text) {
  fault_ = std::move(text);
  buffer_.clear();
  fragments_.clear();
  offset_ = 0;
  return Error{*fault_};
}

Result<std::optional<Message>> MessageReader::next() {
  for (;;) {
    if (fault_) return Error{*fault_};
    std::string_view rest(buffer_.data() + offset_, buffer_.size() - offset_);
    auto header = read_header(rest);
    if (!header) return failure(header.message());
    if (!*header) return std::optional<Message>{};
    const FrameHeader& frame = **header;
    // The header's length is judged before its payload arrives, so an oversized message fails
    // without being buffered.
    if (auto fits = check_order_and_size(frame.fin, frame.opcode, frame.length); !fits) {
      return failure(fits.message());
    }
    // Capped at the frame's length because rest may already hold the next frame's bytes.
    const std::size_t arrived =
        static_cast<std::size_t>(std::min<std::uint64_t>(rest.size() - frame.size, frame.length));
    const bool text_frame =
        frame.opcode == text || (frame.opcode == continuation && fragmented_ == MessageKind::text);
    // Judged before the rest of the frame is there: a server that stalls after a bad byte must
    // not hold the failure.
    if (text_frame && arrived > checked_) {
      // Only the bytes not yet judged: checked_ survives across calls while the frame is
      // incomplete.
      if (!text_check_.add(rest.substr(frame.size + checked_, arrived - checked_))) {
        return failure(std::string(NOT_UTF8));
      }
      checked_ = arrived;
    }
    // offset_ is left alone, so the same header is read again on the next call.
    if (arrived < frame.length) return std::optional<Message>{};
    checked_ = 0;
    std::string_view payload = rest.substr(frame.size, arrived);
    // payload still views buffer_, which stays unchanged until the next feed.
    offset_ += frame.size + arrived;

    // Control frames skip fragments_ and fragmented_, so they can arrive between the fragments of
    // a data message.
    if (is_control(frame.opcode)) {
      auto message = control_message(frame.opcode, payload);
      if (!message) return failure(message.message());
      return std::optional<Message>{std::move(*message)};
    }
    if (frame.opcode != continuation) {
      fragmented_ = frame.opcode == text ? MessageKind::text : MessageKind::binary;
    }
    fragments_.append(payload);
    // The next frame may already be in the buffer.
    if (!frame.fin) continue;

    Message message;
    message.kind = *fragmented_;
    message.payload = std::move(fragments_);
    // A moved-from string has an unspecified value; clearing it makes it empty for the next
    // message.
    fragments_.clear();
    fragmented_.reset();
    if (message.kind == MessageKind::text) {
      // Every byte is judged already; a sequence may still be open.
      const bool whole = text_check_.complete();
      // Reset for the next text message; binary messages never reach text_check_.
      text_check_ = Utf8Check{};
      if (!whole) return failure(std::string(NOT_UTF8));
    }
    return std::optional<Message>{std::move(message)};
  }
}

Status MessageReader::check_order_and_size(bool fin, std::uint8_t opcode,
                                           std::uint64_t length) const {
  const bool control = is_control(opcode);
  if (control) {
    if (!fin) return fail("protocol error: a fragmented control frame");
    if (length > MAX_CONTROL_PAYLOAD) {
      return fail("protocol error: a control frame longer than 125 bytes");
    }
  } else if (opcode == continuation) {
    if (!fragmented_) return fail("protocol error: a continuation frame without a message");
  } else if (fragmented_) {
    return fail("protocol error: a new message before the last fragment of the previous one");
  }
  // Earlier checks keep so_far at or below max_message_, so the subtraction cannot wrap. With
  // 1048576 allowed and 1000000 gathered, a 100000-byte fragment exceeds the 48576 left and fails.
  const std::size_t so_far = control ? 0 : fragments_.size();
  if (length > max_message_ - so_far) {
    return fail("message too big: more than " + std::to_string(max_message_) + " bytes");
  }
  return {};
}

Result<std::string> client_frame(const Message& message, std::array<std::uint8_t, 4> mask) {
  std::string payload;
  // The code goes first, high byte then low byte, followed by the reason.
  if (message.kind == MessageKind::close && message.close_code) {
    payload.push_back(static_cast<char>(*message.close_code >> 8));
    payload.push_back(static_cast<char>(*message.close_code & 0xFF));
  }
  payload.append(message.payload);
  bool control = message.kind == MessageKind::close || message.kind == MessageKind::ping ||
                 message.kind == MessageKind::pong;
  if (control && payload.size() > MAX_CONTROL_PAYLOAD) {
    return fail("a control message longer than 125 bytes");
  }

  std::string frame;
  // At most 2 header bytes, 8 length bytes and 4 mask bytes.
  frame.reserve(payload.size() + 14);
  // The final bit is always set: every message is sent as one frame.
  frame.push_back(static_cast<char>(0x80 | opcode_of(message.kind)));
  std::uint64_t length = payload.size();
  if (length < 126) {
    // 0x80 is the mask bit, which every client frame sets.
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
  }
  for (std::uint8_t byte : mask) frame.push_back(static_cast<char>(byte));
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Each payload byte is XORed with the key byte at its index modulo 4.
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

}  // namespace qor
