/*
 * Tests the WebSocket frame reader and writer. MessageReader takes bytes through feed and hands
 * out messages through next, which yields an error, no message yet, or one whole message. It joins
 * fragmented text and binary messages and passes control frames through as they arrive. It checks
 * text as UTF-8 as bytes come in, bounds the message size, and stays failed after its first fault.
 * client_frame turns a Message into a masked frame. The helpers build unmasked server frames and
 * decode client frames, so both directions are checked byte for byte.
 */
#include "link/frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor {
namespace {

// A server frame: unmasked unless a mask is given.
std::string frame(std::uint8_t first_byte, std::string_view payload,
                  std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt) {
  std::string out;
  // The first byte is taken whole, so callers set FIN (0x80), reserved bits and the opcode
  // themselves.
  out.push_back(static_cast<char>(first_byte));
  std::uint8_t mask_bit = mask ? 0x80 : 0;
  // Lengths under 126 fit in the second byte, while 126 and 127 announce a big-endian 16-bit or
  // 64-bit length. For example, 200 bytes give the length bytes 0x7E 0x00 0xC8, and 70000 bytes
  // take the 64-bit form.
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF));
    }
  }
  // A masked frame carries its four key bytes, then each payload byte XORed with key byte i % 4.
  // The reader refuses such frames from a server.
  if (mask) {
    for (auto b : *mask) out.push_back(static_cast<char>(b));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out.push_back(static_cast<char>(payload[i] ^ (*mask)[i % 4]));
    }
  } else {
    out.append(payload);
  }
  return out;
}

constexpr std::uint8_t FIN = 0x80;
// The code goes in two big-endian bytes ahead of the reason, so 4000 becomes 0x0F 0xA0.
std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  out.append(reason);
  return out;
}

Message text(std::string s) {
  return {MessageKind::text, std::move(s), {}};
}

struct Outcome {
  std::vector<Message> messages;
  std::string error;  // empty: no error
  bool operator==(const Outcome&) const = default;
};

// Feeds step bytes at a time, drains every ready message after each feed and stops at the first
// error. The do-while gives even an empty input one feed, and a step larger than the input feeds
// it whole.
Outcome read_all(const std::string& bytes, std::size_t step, std::size_t max = MAX_MESSAGE_SIZE) {
  MessageReader reader(max);
  Outcome outcome;
  std::size_t at = 0;
  do {
    reader.feed(std::string_view(bytes).substr(at, step));
    at += step;
    for (;;) {
      auto next = reader.next();
      // The outer result failing means an error, while an empty inner optional means no whole
      // message yet.
      if (!next) {
        outcome.error = next.message();
        return outcome;
      }
      if (!*next) break;
      outcome.messages.push_back(**next);
    }
  } while (at < bytes.size());
  return outcome;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<Message> messages;
  std::string error;  // a part of the expected message
};

// Expected messages include those finished before a fault, as the last case shows. A ping inside a
// fragmented message comes out before the message it interrupts.
std::vector<Case> cases() {
  std::string long_text(200, 'a');
  std::string longer_text(70000, 'b');
  // The length cases build raw bytes: "\x81\x7e\x00\x05" puts a length of 5 in the 16-bit form
  // although it fits in seven bits, so it is refused as not shortest. A one-byte close payload is
  // too short to hold a code.
  return {
      {"text", frame(FIN | 0x1, "hello"), {text("hello")}, ""},
      {"empty text", frame(FIN | 0x1, ""), {text("")}, ""},
      {"binary",
       frame(FIN | 0x2, std::string("\0\xff", 2)),
       {{MessageKind::binary, std::string("\0\xff", 2), {}}},
       ""},
      {"16-bit length", frame(FIN | 0x1, long_text), {text(long_text)}, ""},
      {"64-bit length", frame(FIN | 0x1, longer_text), {text(longer_text)}, ""},
      {"utf-8 text", frame(FIN | 0x1, "gr\xc3\xbc\xc3\x9f"), {text("gr\xc3\xbc\xc3\x9f")}, ""},
      {"ping", frame(FIN | 0x9, "abc"), {{MessageKind::ping, "abc", {}}}, ""},
      {"pong", frame(FIN | 0xA, "xy"), {{MessageKind::pong, "xy", {}}}, ""},
      {"close with code and reason",
       frame(FIN | 0x8, close_payload(4000, "bye")),
       {{MessageKind::close, "bye", 4000}},
       ""},
      {"close without payload", frame(FIN | 0x8, ""), {{MessageKind::close, "", {}}}, ""},
      {"fragments with a ping between",
       frame(0x1, "con") + frame(0x0, "tact") + frame(FIN | 0x9, "p") + frame(FIN | 0x0, "_end"),
       {{MessageKind::ping, "p", {}}, text("contact_end")},
       ""},
      {"a character split across fragments",
       frame(0x1, "\xc3") + frame(FIN | 0x0, "\xbc"),
       {text("\xc3\xbc")},
       ""},
      {"a four-byte character across three fragments",
       frame(0x1, "x\xf0") + frame(0x0, "\x9f\x98") + frame(FIN | 0x0, "\x80"),
       {text("x\xf0\x9f\x98\x80")},
       ""},
      {"a ping inside a character",
       frame(0x1, "\xe2\x82") + frame(FIN | 0x9, "\xff") + frame(FIN | 0x0, "\xac"),
       {{MessageKind::ping, "\xff", {}}, text("\xe2\x82\xac")},
       ""},
      {"a binary message is not UTF-8 checked",
       frame(0x2, "\xe2") + frame(FIN | 0x0, "\xff"),
       {{MessageKind::binary, "\xe2\xff", {}}},
       ""},
      {"text open at its end", frame(FIN | 0x1, "ok\xe2\x82"), {}, "not UTF-8"},
      {"a character open when its last fragment ends",
       frame(0x1, "\xe2") + frame(FIN | 0x0, "\x82"),
       {},
       "not UTF-8"},
      {"two messages",
       frame(FIN | 0x1, "a") + frame(FIN | 0x2, "b"),
       {text("a"), {MessageKind::binary, "b", {}}},
       ""},
      {"masked frame",
       frame(FIN | 0x1, "hi", std::array<std::uint8_t, 4>{1, 2, 3, 4}),
       {},
       "masked"},
      {"reserved bit", frame(FIN | 0x40 | 0x1, "hi"), {}, "reserved"},
      {"unknown opcode", frame(FIN | 0x3, ""), {}, "opcode 3"},
      {"unknown control opcode", frame(FIN | 0xB, ""), {}, "opcode 11"},
      {"fragmented ping", frame(0x9, "p"), {}, "fragmented control"},
      {"long ping", frame(FIN | 0x9, std::string(126, 'p')), {}, "longer than 125"},
      {"continuation first", frame(FIN | 0x0, "x"), {}, "continuation"},
      {"new message inside a fragmented one",
       frame(0x1, "a") + frame(FIN | 0x1, "b"),
       {},
       "new message"},
      {"one-byte close", frame(FIN | 0x8, "\x03"), {}, "one byte"},
      {"close code never sent", frame(FIN | 0x8, close_payload(1005, "")), {}, "close code 1005"},
      {"close code below range", frame(FIN | 0x8, close_payload(999, "")), {}, "close code 999"},
      {"close reason not utf-8", frame(FIN | 0x8, close_payload(1000, "\xff")), {}, "reason"},
      {"text not utf-8", frame(FIN | 0x1, "\xc3\x28"), {}, "not UTF-8"},
      {"text of a surrogate", frame(FIN | 0x1, "\xed\xa0\x80"), {}, "not UTF-8"},
      {"16-bit length not shortest", std::string("\x81\x7e\x00\x05hello", 9), {}, "shortest"},
      {"64-bit length not shortest",
       std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\x00\x05hello", 15),
       {},
       "shortest"},
      {"64-bit length with the top bit",
       std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       {},
       "2^63"},
      {"a message before a bad frame",
       frame(FIN | 0x1, "ok") + frame(FIN | 0x3, ""),
       {text("ok")},
       "opcode"},
  };
}

// Each case runs fed whole, one byte at a time and three at a time, so results must not depend on
// where reads split a frame. Errors are matched as substrings.
TEST(MessageReader, ReadsWholeMessagesOrNamesTheFault) {
  for (const auto& c : cases()) {
    for (std::size_t step : {c.bytes.size() + 1, std::size_t{1}, std::size_t{3}}) {
      Outcome got = read_all(c.bytes, step);
      EXPECT_EQ(got.messages, c.messages) << c.name << " fed " << step << " at a time";
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "") << c.name;
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos)
            << c.name << ": got \"" << got.error << "\"";
      }
    }
  }
}

// Bytes in the order they arrive: the feed at which a byte that can never be valid UTF-8 fails,
// whatever is still to come, and the messages read before it.
TEST(MessageReader, FailsAtTheFeedThatHoldsABadByte) {
  // The literal is split because a hex escape takes every following hex digit, so written as one,
  // \xffdef would form a single escape.
  const std::string one_frame = frame(FIN | 0x1,
                                      "abc\xff"
                                      "def");
  const std::string surrogate = frame(FIN | 0x1, "\xed\xa0\x80");
  // fails_at is the index of the feed whose next() must report the UTF-8 error, and earlier feeds
  // must succeed. In one_frame, two header bytes plus abc put the bad byte at index 5, so it
  // arrives in the second read.
  struct Row {
    const char* name;
    std::vector<std::string> feeds;
    std::size_t fails_at;
    std::vector<Message> messages;
  } rows[] = {
      {"in the second of three frames",
       {frame(0x1, "{\"action\":"), frame(0x0, "\"contact\xff"), frame(FIN | 0x0, "_end\"}")},
       1,
       {}},
      {"in the second of two reads of one frame",
       {one_frame.substr(0, 5), one_frame.substr(5, 2), one_frame.substr(7)},
       1,
       {}},
      {"a surrogate's second byte in the next read",
       {surrogate.substr(0, 3), surrogate.substr(3)},
       1,
       {}},
      {"an overlong form's second byte in the next frame",
       {frame(0x1, "\xe0"), frame(0x0, "\x9f"), frame(FIN | 0x0, "\xbf")},
       1,
       {}},
      {"above U+10FFFF in the next frame",
       {frame(0x1, "\xf4"), frame(FIN | 0x0, "\x90\x80\x80")},
       1,
       {}},
      {"after a ping between fragments",
       {frame(0x1, "\xe2"), frame(FIN | 0x9, "p"), frame(0x0, "("), frame(FIN | 0x0, "x")},
       2,
       {{MessageKind::ping, "p", {}}}},
      {"a sequence open when the message ends",
       {frame(0x1, "\xf0\x9f"), frame(0x0, "\x98"), frame(FIN | 0x0, "")},
       2,
       {}},
  };
  // Each row gets a fresh reader. After each feed, all ready messages are drained before the last
  // next() result is judged.
  for (const Row& row : rows) {
    MessageReader reader;
    std::vector<Message> messages;
    for (std::size_t i = 0; i < row.feeds.size(); ++i) {
      reader.feed(row.feeds[i]);
      auto next = reader.next();
      for (; next && *next; next = reader.next()) messages.push_back(**next);
      if (i < row.fails_at) {
        ASSERT_TRUE(next.ok()) << row.name << ", feed " << i << ": " << next.message();
        continue;
      }
      ASSERT_FALSE(next.ok()) << row.name << ", feed " << i;
      EXPECT_EQ(next.message(), "protocol error: a text message that is not UTF-8") << row.name;
      break;
    }
    EXPECT_EQ(messages, row.messages) << row.name;
  }
}

TEST(MessageReader, NeedsTheWholeFrameFirst) {
  MessageReader reader;
  std::string bytes = frame(FIN | 0x1, "hello");
  reader.feed(bytes.substr(0, bytes.size() - 1));
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  // Four of the five payload bytes are not enough: next() succeeds with no message rather than
  // handing out part of one.
  EXPECT_FALSE(first->has_value());
  reader.feed(bytes.substr(bytes.size() - 1));
  auto second = reader.next();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->payload, "hello");
}

// Every read_all here feeds up to 100 bytes at once against a bound of 10. Exactly 10 bytes pass,
// fragments of 6 and 5 make 11 and fail, while 6 and 4 with a 4-byte ping between total 10.
TEST(MessageReader, BoundsTheMessageSize) {
  // A declared length above the bound fails before its payload has arrived.
  EXPECT_NE(
      read_all(frame(FIN | 0x2, std::string(11, 'x')).substr(0, 2), 100, 10).error.find("too big"),
      std::string::npos);
  EXPECT_EQ(read_all(frame(FIN | 0x2, std::string(10, 'x')), 100, 10).error, "");
  // Fragments count together.
  auto fragments = frame(0x2, std::string(6, 'x')) + frame(FIN | 0x0, std::string(5, 'x'));
  EXPECT_NE(read_all(fragments, 100, 10).error.find("too big"), std::string::npos);
  // A control frame between fragments does not count towards the message.
  auto with_ping = frame(0x2, std::string(6, 'x')) + frame(FIN | 0x9, "1234") +
                   frame(FIN | 0x0, std::string(4, 'x'));
  EXPECT_EQ(read_all(with_ping, 100, 10).error, "");
}

// After the bad opcode the reader keeps giving the same error, even for a valid frame fed later,
// so a stream cannot go on after a fault.
TEST(MessageReader, StaysFailedAfterABadFrame) {
  MessageReader reader;
  reader.feed(frame(FIN | 0x3, ""));
  EXPECT_FALSE(reader.next().ok());
  reader.feed(frame(FIN | 0x1, "fine"));
  auto again = reader.next();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.message().find("opcode"), std::string::npos);
}

// Reads a client frame back: its header fields and the unmasked payload.
struct Decoded {
  std::uint8_t first_byte = 0;
  bool masked = false;
  std::string payload;
};

// Reads four mask bytes in every case, so it expects masked input. The size check makes sure the
// frame ends right after its payload.
Decoded decode(const std::string& bytes) {
  Decoded d;
  d.first_byte = static_cast<std::uint8_t>(bytes[0]);
  auto b1 = static_cast<std::uint8_t>(bytes[1]);
  d.masked = (b1 & 0x80) != 0;
  // The low seven bits are the length itself, or 126 and 127 for the 16-bit and 64-bit forms that
  // follow.
  std::uint64_t length = b1 & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    length = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
    at = 10;
  }
  std::string mask = bytes.substr(at, 4);
  at += 4;
  EXPECT_EQ(bytes.size(), at + length);
  for (std::size_t i = 0; i < length; ++i)
    d.payload.push_back(static_cast<char>(bytes[at + i] ^ mask[i % 4]));
  return d;
}

// The first bytes expected are FIN plus opcode: 0x8A pong, 0x88 close, 0x81 text and 0x82 binary.
// Code 1000 travels as 0x03 0xE8 before the reason, 300 bytes use the 16-bit length and 70000 the
// 64-bit one.
TEST(ClientFrame, IsMaskedAndCarriesThePayload) {
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  struct Row {
    Message message;
    std::uint8_t first_byte;
    std::string payload;
  } rows[] = {
      {{MessageKind::pong, "abc", {}}, 0x8A, "abc"},
      {{MessageKind::close, "", {}}, 0x88, ""},
      {{MessageKind::close, "bye", 1000}, 0x88, std::string("\x03\xe8", 2) + "bye"},
      {{MessageKind::text, "hello", {}}, 0x81, "hello"},
      {{MessageKind::binary, std::string(300, 'x'), {}}, 0x82, std::string(300, 'x')},
      {{MessageKind::text, std::string(70000, 'y'), {}}, 0x81, std::string(70000, 'y')},
  };
  for (const auto& row : rows) {
    auto bytes = client_frame(row.message, mask);
    ASSERT_TRUE(bytes.ok());
    Decoded d = decode(*bytes);
    EXPECT_EQ(d.first_byte, row.first_byte);
    EXPECT_TRUE(d.masked);
    EXPECT_EQ(d.payload, row.payload);
  }
  // The mask is applied: the payload does not travel in the clear.
  auto pong = client_frame({MessageKind::pong, "abc", {}}, mask);
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->find("abc"), std::string::npos);
}

// The 125-byte limit counts the whole control payload, so a close with code 1000 and a 124-byte
// reason comes to 126 and is refused.
TEST(ClientFrame, RefusesControlMessagesAbove125Bytes) {
  EXPECT_TRUE(client_frame({MessageKind::pong, std::string(125, 'p'), {}}, {}).ok());
  EXPECT_FALSE(client_frame({MessageKind::pong, std::string(126, 'p'), {}}, {}).ok());
  EXPECT_FALSE(client_frame({MessageKind::close, std::string(124, 'r'), 1000}, {}).ok());
}

}  // namespace
}  // namespace qor
