/*
 * Converts between asio addresses and their text. IPv6 is written by hand, so the output does not
 * depend on the platform library, and an IPv4 address carried inside IPv6 ends in dotted form.
 * Parsing goes through asio's make_address and then refuses zones, brackets, and colon-bearing
 * text that comes out as IPv4. The loopback test unwraps IPv4-mapped addresses first.
 */
#include "console/address.h"

#include <algorithm>
#include <array>

namespace qor::console {
namespace {

namespace asio = boost::asio;

// The last four bytes, where the IPv4 part of a mapped or compatible address sits.
std::string dotted(const std::array<unsigned char, 16>& bytes) {
  return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
         std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
}

}  // namespace

std::string address_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto bytes = address.to_v6().to_bytes();
  std::array<unsigned, 8> words{};
  // Each 16-bit word is big-endian: byte 2i is its high half.
  for (std::size_t i = 0; i < 8; ++i) words[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];

  const bool high_zero =
      std::all_of(words.begin(), words.begin() + 5, [](unsigned w) { return w == 0; });
  if (high_zero && words[5] == 0xffff) return "::ffff:" + dotted(bytes);
  if (high_zero && words[5] == 0 && words[6] != 0) return "::" + dotted(bytes);
  if (high_zero && words[5] == 0 && words[6] == 0 && words[7] > 1) return "::" + dotted(bytes);

  // The longest run of two or more zero words becomes "::"; the first of equal runs wins.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    // A lone zero word is not compressed and is written "0"; the strict ">" keeps the earlier run
    // when two runs have equal length.
    if (j - i > best_length && j - i >= 2) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string text;
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Jumps over the compressed run; the loop's ++i then lands on the word after it.
      i += best_length - 1;
      continue;
    }
    // No separator is added at the very start or right after "::".
    if (!text.empty() && text.back() != ':') text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (words[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last nibble is always written, so 0x00a0 becomes "a0"
      // and 0 becomes "0".
      if (digit != 0 || started || shift == 0) {
        text += HEX[digit];
        started = true;
      }
    }
  }
  return text;
}

std::optional<asio::ip::address> parse_address(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  return parse_listen_address(text);
}

std::optional<asio::ip::address> parse_listen_address(std::string_view text) {
  // Windows' parser also takes brackets and a port after the address; only the bare address
  // counts here, as on every other system.
  if (text.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // Text that holds a colon yet still parsed as IPv4 is refused, so only the plain dotted form
  // yields an IPv4 address.
  if (address.is_v4() && text.find(':') != std::string_view::npos) return std::nullopt;
  return address;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}
}  // namespace qor::console
