// The WebSocket frame reader on arbitrary server bytes: it must never crash, hang or leak, and
// never exceed its message bound. Fed in pieces split where the input decides, it must read what
// it reads fed whole; and the UTF-8 check, made as each piece arrives, must fail at the byte the
// decoder's judgement of the whole text names, and nowhere else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/frames.h"
#include "records/unicode.h"

namespace {

void expect(bool holds) {
  if (!holds) std::abort();
}

// Piece sizes from 1 to `largest`, drawn from a hash of the whole input, so that every input
// has splits of its own.
std::vector<std::size_t> split_points(std::string_view bytes, std::size_t largest) {
  std::uint64_t state = 14695981039346656037u;
  for (char c : bytes) state = (state ^ static_cast<unsigned char>(c)) * 1099511628211u;
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < bytes.size();) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    at += 1 + state % largest;
    ends.push_back(at < bytes.size() ? at : bytes.size());
  }
  return ends;
}

struct Reading {
  std::vector<qor::Message> messages;
  std::optional<std::string> fault;
};

Reading read(std::string_view bytes, const std::vector<std::size_t>& ends, std::size_t bound) {
  qor::MessageReader reader(bound);
  Reading reading;
  std::size_t from = 0;
  for (std::size_t end : ends) {
    reader.feed(bytes.substr(from, end - from));
    from = end;
    for (;;) {
      auto next = reader.next();
      if (!next) {
        reading.fault = next.message();
        return reading;
      }
      if (!*next) break;
      expect((*next)->payload.size() <= bound);
      (void)qor::client_frame(**next, {1, 2, 3, 4});
      reading.messages.push_back(std::move(**next));
    }
  }
  return reading;
}

// The decoder's judgement, apart from the check's own rule.
bool decodes(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = qor::next_utf8(text, pos).length;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// Whether up to three continuation bytes make the text valid; each range a continuation may
// fall in holds one of these.
bool can_become_valid(const std::string& text) {
  constexpr unsigned char continuations[] = {0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf};
  if (decodes(text)) return true;
  for (unsigned char a : continuations) {
    if (decodes(text + static_cast<char>(a))) return true;
    for (unsigned char b : continuations) {
      if (decodes(text + static_cast<char>(a) + static_cast<char>(b))) return true;
      for (unsigned char c : continuations) {
        if (decodes(text + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c))) {
          return true;
        }
      }
    }
  }
  return false;
}

// The byte at which the text can no longer become valid, judged on the whole: the decoder reads
// whole characters up to `valid`, and the bytes after it hold at most one open sequence.
std::optional<std::size_t> first_hopeless_byte(std::string_view text) {
  std::size_t valid = 0;
  while (valid < text.size()) {
    const std::size_t length = qor::next_utf8(text, valid).length;
    if (length == 0) break;
    valid += length;
  }
  for (std::size_t at = valid; at < text.size() && at < valid + 4; ++at) {
    if (!can_become_valid(std::string(text.substr(valid, at + 1 - valid)))) return at;
  }
  return std::nullopt;
}

void check_utf8_in_pieces(std::string_view text, const std::vector<std::size_t>& ends) {
  const auto hopeless = first_hopeless_byte(text);
  qor::Utf8Check check;
  std::size_t from = 0;
  bool failed = false;
  for (std::size_t end : ends) {
    const bool took = check.add(text.substr(from, end - from));
    // The piece that fails is the one that holds the hopeless byte; every later one fails too.
    if (!failed && !took) expect(hopeless && *hopeless >= from && *hopeless < end);
    if (failed) expect(!took);
    failed = failed || !took;
    from = end;
  }
  expect(failed == hopeless.has_value());
  expect(check.complete() == decodes(text));
  expect(qor::is_utf8(text) == decodes(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t largest = data[0] % 64 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t bound = 4096;
  const auto ends = split_points(bytes, largest);

  const Reading in_pieces = read(bytes, ends, bound);
  const Reading whole = read(bytes, {bytes.size()}, bound);
  expect(in_pieces.messages == whole.messages);
  expect(in_pieces.fault == whole.fault);
  for (const auto& message : whole.messages) {
    if (message.kind == qor::MessageKind::text) expect(decodes(message.payload));
  }

  check_utf8_in_pieces(bytes, ends);
  return 0;
}
