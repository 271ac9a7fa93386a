/*
 * Percent-encodes bytes, keeping only the unreserved ASCII characters as they are.
 */
#include "records/url_encoding.h"

#include "base/chars.h"

namespace qor {

void append_url_encoded(std::string& link, std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : value) {
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      link += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      link += '%';
      // High nibble first, then low: a space (0x20) becomes "%20", and each byte of a multibyte
      // character is encoded separately.
      link += HEX[byte >> 4];
      link += HEX[byte & 0x0F];
    }
  }
}

std::string url_encode(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  append_url_encoded(encoded, value);
  return encoded;
}

}  // namespace qor
