// Byte tests and small text pieces in ASCII alone, as the wire formats and records define them:
// no locale may change what a digit or a letter is.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qor {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_digit(c);
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A number in plain decimal, a negative one with its minus sign.
template <std::integral Number>
void append_decimal(std::string& out, Number number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// The number that plain decimal digits write, negated when `negative` (which only a signed type
// can be). Nothing else reads: no sign, no blank, no empty text, nothing out of the type's range.
// Leading zeros are digits like any other; callers that refuse them or a sign say so themselves.
template <std::integral Number>
constexpr std::optional<Number> read_decimal(std::string_view digits, bool negative = false) {
  using Magnitude = std::make_unsigned_t<Number>;
  if (digits.empty() || (negative && !std::is_signed_v<Number>)) return std::nullopt;
  // The most negative value is one more than the largest.
  const Magnitude largest = static_cast<Magnitude>(std::numeric_limits<Number>::max()) +
                            static_cast<Magnitude>(negative ? 1 : 0);
  Magnitude value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<Magnitude>(c - '0');
    if (value > (largest - digit) / 10) return std::nullopt;
    value = static_cast<Magnitude>(value * 10 + digit);
  }
  // Modular, so the most negative value comes out too.
  return static_cast<Number>(negative ? static_cast<Magnitude>(Magnitude{0} - value) : value);
}

}  // namespace qor
