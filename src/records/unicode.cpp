#include "records/unicode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "unicode_tables.h"

namespace qor {
namespace {

char32_t simple_upper(char32_t c) {
  using unicode_tables::UPPER_RUNS;
  // The last run that starts at or before c.
  const auto after =
      std::upper_bound(std::begin(UPPER_RUNS), std::end(UPPER_RUNS), c,
                       [](char32_t code, const auto& run) { return code < run.first; });
  if (after == std::begin(UPPER_RUNS)) return c;
  const auto& run = *std::prev(after);
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run.delta);
}

const char* full_upper_text(char32_t c) {
  using unicode_tables::UPPER_TEXTS;
  const auto found =
      std::lower_bound(std::begin(UPPER_TEXTS), std::end(UPPER_TEXTS), c,
                       [](const auto& entry, char32_t code) { return entry.code < code; });
  return found != std::end(UPPER_TEXTS) && found->code == c ? found->text : nullptr;
}

}  // namespace

Utf8Char next_utf8(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t lowest = 0;  // the smallest code point of that length, to refuse overlong forms
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  if (text.size() - pos < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

namespace {

// What a lead byte asks of the bytes after it: how many continuation bytes, and the range of the
// first one, narrower than 80..BF where the shortest form, the surrogates or U+10FFFF rule out
// the rest. None for ASCII, and none for a byte that never starts a sequence.
struct Lead {
  std::uint8_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

constexpr Lead lead_rule(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

// The rule as a table, one look-up per lead byte on the hot path of every text message.
constexpr auto LEADS = [] {
  std::array<Lead, 256> leads{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    leads[byte] = lead_rule(static_cast<unsigned char>(byte));
  }
  return leads;
}();

// How many bytes from `pos` start a well-formed sequence that the text breaks off or spoils:
// the maximal subpart that one U+FFFD replaces (at least the lead byte).
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const Lead lead = LEADS[byte(pos)];
  if (lead.continuations == 0) return 1;
  const std::size_t length = lead.continuations + std::size_t{1};
  std::size_t taken = 1;
  while (taken < length && pos + taken < text.size()) {
    const unsigned char next = byte(pos + taken);
    const bool fits = taken == 1 ? next >= lead.low && next <= lead.high : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

bool Utf8Check::add(std::string_view bytes) {
  if (failed_) return false;
  // Kept in locals: written through `this`, the state would be read back after every byte, as
  // the text's bytes might alias it.
  std::uint8_t due = due_, low = low_, high = high_;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  bool hopeless = false;
  while (at != end && !hopeless) {
    const auto byte = static_cast<unsigned char>(*at++);
    if (due > 0) {
      hopeless = byte < low || byte > high;
      --due;
      low = 0x80;
      high = 0xBF;
    } else if (byte < 0x80) {
      // Event texts are mostly ASCII: eight bytes at a time while no sequence is open.
      for (std::uint64_t eight = 0; end - at >= 8; at += 8) {
        std::memcpy(&eight, at, 8);
        if ((eight & 0x8080808080808080u) != 0) break;
      }
    } else {
      const Lead lead = LEADS[byte];
      hopeless = lead.continuations == 0;
      due = lead.continuations;
      low = lead.low;
      high = lead.high;
    }
  }
  due_ = due;
  low_ = low;
  high_ = high;
  failed_ = hopeless;
  return !hopeless;
}

bool is_utf8(std::string_view bytes) {
  Utf8Check check;
  return check.add(bytes) && check.complete();
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char next = next_utf8(bytes, pos);
    if (next.length == 0) {
      out += "\xEF\xBF\xBD";
      pos += ill_formed_length(bytes, pos);
    } else {
      out.append(bytes, pos, next.length);
      pos += next.length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_alphabetic_or_number(char32_t c) {
  using unicode_tables::ALPHABETIC_OR_NUMBER;
  if (c <= 0x7F) return false;
  const auto after =
      std::upper_bound(std::begin(ALPHABETIC_OR_NUMBER), std::end(ALPHABETIC_OR_NUMBER), c,
                       [](char32_t code, const auto& range) { return code < range[0]; });
  return after != std::begin(ALPHABETIC_OR_NUMBER) && c <= (*std::prev(after))[1];
}

std::string to_upper_full(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const Utf8Char next = next_utf8(utf8, pos);
    if (next.length == 0) {
      out += utf8[pos++];
    } else if (const char* text = full_upper_text(next.code)) {
      out += text;
      pos += next.length;
    } else {
      append_utf8(out, simple_upper(next.code));
      pos += next.length;
    }
  }
  return out;
}

}  // namespace qor
