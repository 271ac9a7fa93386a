// Unicode character data, from tables generated at build time out of the UCD files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// One character of a UTF-8 text: its code point and its length in bytes. The length is 0 when
// the bytes at the position are no valid sequence (overlong forms and surrogates included).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
Utf8Char next_utf8(std::string_view text, std::size_t pos);
// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code);

// UTF-8 judged as its bytes arrive, a sequence carried from one piece to the next: shortest
// forms only, no surrogates, nothing above U+10FFFF. It fails at the first byte that no later
// bytes could make valid. is_utf8 is this check on a whole text.
class Utf8Check {
 public:
  // Takes the next bytes. False from the first byte that can never become valid UTF-8 on.
  bool add(std::string_view bytes);
  // True when the bytes so far are valid UTF-8 as they stand: no sequence is left open.
  bool complete() const { return !failed_ && due_ == 0; }

 private:
  std::uint8_t due_ = 0;  // continuation bytes still due
  // The range of the next continuation byte.
  std::uint8_t low_ = 0x80;
  std::uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// True when the bytes are valid UTF-8 from start to end.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for characters above U+007F that are Alphabetic or in Nd, Nl or No.
bool is_alphabetic_or_number(char32_t c);
// The full upper-case mapping (SpecialCasing included: "ß" becomes "SS") of a UTF-8 text.
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_upper_full(std::string_view utf8);

}  // namespace qor
