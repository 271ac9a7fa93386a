#include "link/frames.h"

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

constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;

// Codes a peer may send (RFC 6455 7.4): 1004 to 1006 and 1015 never travel on the wire.
bool is_valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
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
    if (rest.size() < 2) return std::optional<Message>{};

    auto b0 = static_cast<std::uint8_t>(rest[0]);
    auto b1 = static_cast<std::uint8_t>(rest[1]);
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0) return failure("protocol error: reserved bits set without an extension");
    if ((b1 & 0x80) != 0) return failure("protocol error: the server sent a masked frame");

    bool control = (opcode & 0x08) != 0;
    if (opcode != continuation && opcode != text && opcode != binary && opcode != close &&
        opcode != ping && opcode != pong) {
      return failure("protocol error: unknown opcode " + std::to_string(opcode));
    }

    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (rest.size() < 4) return std::optional<Message>{};
      length = (std::uint64_t{static_cast<std::uint8_t>(rest[2])} << 8) |
               static_cast<std::uint8_t>(rest[3]);
      header = 4;
      if (length < 126) return failure("protocol error: payload length not in its shortest form");
    } else if (length == 127) {
      if (rest.size() < 10) return std::optional<Message>{};
      length = 0;
      for (std::size_t i = 2; i < 10; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(rest[i]);
      header = 10;
      if ((length >> 63) != 0) return failure("protocol error: payload length above 2^63");
      if (length < 65536) return failure("protocol error: payload length not in its shortest form");
    }

    if (control) {
      if (!fin) return failure("protocol error: a fragmented control frame");
      if (length > MAX_CONTROL_PAYLOAD) {
        return failure("protocol error: a control frame longer than 125 bytes");
      }
    } else if (opcode == continuation) {
      if (!fragmented_) return failure("protocol error: a continuation frame without a message");
    } else if (fragmented_) {
      return failure("protocol error: a new message before the last fragment of the previous one");
    }
    std::size_t so_far = control ? 0 : fragments_.size();
    if (length > max_message_ - so_far) {
      return failure("message too big: more than " + std::to_string(max_message_) + " bytes");
    }

    if (rest.size() - header < length) return std::optional<Message>{};
    std::string_view payload = rest.substr(header, static_cast<std::size_t>(length));
    offset_ += header + static_cast<std::size_t>(length);

    if (control) {
      Message message;
      if (opcode == ping) message.kind = MessageKind::ping;
      if (opcode == pong) message.kind = MessageKind::pong;
      if (opcode == close) {
        message.kind = MessageKind::close;
        if (payload.size() == 1) return failure("protocol error: a close payload of one byte");
        if (payload.size() >= 2) {
          auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                 static_cast<std::uint8_t>(payload[1]));
          if (!is_valid_close_code(code)) {
            return failure("protocol error: invalid close code " + std::to_string(code));
          }
          message.close_code = code;
          payload.remove_prefix(2);
          if (!is_utf8(payload)) return failure("protocol error: a close reason that is not UTF-8");
        }
      }
      message.payload = std::string(payload);
      return std::optional<Message>{std::move(message)};
    }

    if (opcode != continuation)
      fragmented_ = opcode == text ? MessageKind::text : MessageKind::binary;
    fragments_.append(payload);
    if (!fin) continue;

    Message message;
    message.kind = *fragmented_;
    message.payload = std::move(fragments_);
    fragments_.clear();
    fragmented_.reset();
    if (message.kind == MessageKind::text && !is_utf8(message.payload)) {
      return failure("protocol error: a text message that is not UTF-8");
    }
    return std::optional<Message>{std::move(message)};
  }
}

Result<std::string> client_frame(const Message& message, std::array<std::uint8_t, 4> mask) {
  std::string payload;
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
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>(0x80 | opcode_of(message.kind)));
  std::uint64_t length = payload.size();
  if (length < 126) {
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
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

}  // namespace qor
