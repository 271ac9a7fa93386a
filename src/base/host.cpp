/*
 * Reads an HTTP authority, host then an optional ":" and port, by taking either a bracketed IP
 * literal up to "]" or a name up to the first colon, and then classifying the host with the
 * grammar checks in the anonymous namespace. The port comes back only as checked digits;
 * port_number turns those digits into a number as a separate step. is_host_name is a stricter,
 * separate check for names given in settings.
 */
#include "base/host.h"

#include <algorithm>
#include <cstdint>

#include "base/chars.h"

namespace qor {
namespace {

bool is_unreserved_or_sub_delim(char c) {
  return is_ascii_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name: a name, percent-encoded bytes allowed; an IPv4 address is one too.
bool is_reg_name(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%') {
      // "at + 2 >= size" means fewer than two bytes follow the "%": "a%4" (size 3, at 1) is
      // refused, while "a%41" goes on to the hex test.
      if (at + 2 >= text.size() || !is_hex_digit(text[at + 1]) || !is_hex_digit(text[at + 2]))
        return false;
      // Moves past the two hex digits; the loop's own ++at then steps past the second one.
      at += 2;
    } else if (!is_unreserved_or_sub_delim(text[at])) {
      return false;
    }
  }
  // Empty text passes as a name; read_authority is what refuses an empty host.
  return true;
}

// Four decimal numbers up to 255, without leading zeros, separated by ".".
bool is_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    // The first three parts end at a dot and the last runs to the end, so "1.2.3.4.5" leaves "4.5"
    // as the last part, which then fails as a non-digit.
    const std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    const std::string_view number = text.substr(0, end);
    // "0" alone is allowed; "01" and "00" are refused.
    if (number.size() > 1 && number.front() == '0') return false;
    // Reading into an 8-bit type refuses an empty part, any non-digit and anything over 255, such
    // as "256".
    if (!read_decimal<std::uint8_t>(number)) return false;
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

// Groups of 1 to 4 hex digits separated by ":", the last perhaps an IPv4 address (two groups
// then); the count of groups, or -1.
int hex_groups(std::string_view text, bool ipv4_last) {
  // An empty side of "::" counts as zero groups, not as an error.
  if (text.empty()) return 0;
  int groups = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_last && group.find('.') != std::string_view::npos)
      return is_ipv4(group) ? groups + 2 : -1;
    // An empty group, from a stray leading or trailing colon or from a second "::", makes the
    // whole text fail.
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_hex_digit))
      return -1;
    ++groups;
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

// Eight groups, or fewer around one "::" that stands for at least one group of zeros.
bool is_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return hex_groups(text, true) == 8;
  // The side before "::" may not end in IPv4, since an IPv4 address can only come last.
  const int before = hex_groups(text.substr(0, gap), false);
  const int after = hex_groups(text.substr(gap + 2), true);
  // At most seven written groups, so "::" stands for at least one: "1::2::3" fails because "2::3"
  // has an empty group.
  return before >= 0 && after >= 0 && before + after <= 7;
}

// "v", hex digits, ".", then unreserved, sub-delims or ":".
bool is_future_address(std::string_view text) {
  if (text.empty() || ascii_lower(text.front()) != 'v') return false;
  const std::size_t dot = text.find('.');
  // "dot < 2" requires at least one hex digit between "v" and ".", and "dot + 1 == size" refuses
  // an empty tail.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  const std::string_view version = text.substr(1, dot - 1);
  const std::string_view rest = text.substr(dot + 1);
  return std::all_of(version.begin(), version.end(), is_hex_digit) &&
         std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == ':' || is_unreserved_or_sub_delim(c); });
}

}  // namespace

std::optional<HostAndPort> read_host_and_port(std::string_view text) {
  HostAndPort read;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[]" gives an empty host, which neither the IPv6 nor the future-address check accepts.
    read.host = text.substr(1, close - 1);
    if (is_ipv6(read.host)) {
      read.kind = HostKind::ipv6;
    } else if (is_future_address(read.host)) {
      read.kind = HostKind::future;
    } else {
      return std::nullopt;
    }
    // Whatever follows "]" must be nothing or ":port", which the checks below enforce.
    rest = text.substr(close + 1);
  } else {
    // Unbracketed, the host ends at the first colon, so "a:b:c" reads host "a" and then fails,
    // because the port "b:c" is not digits.
    const std::size_t colon = text.find(':');
    read.host = text.substr(0, colon);
    if (!is_reg_name(read.host)) return std::nullopt;
    // An IPv4 address also passes as a name, so the name check comes first and the kind is raised
    // to ipv4 afterwards.
    if (is_ipv4(read.host)) read.kind = HostKind::ipv4;
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (rest.empty()) return read;
  if (rest.front() != ':') return std::nullopt;
  // This may be empty when only ":" is written; any number of digits passes here.
  read.port = rest.substr(1);
  if (!std::all_of(read.port.begin(), read.port.end(), is_digit)) return std::nullopt;
  return read;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
  // The five-digit cap refuses long runs of leading zeros such as "000080", which read_decimal
  // alone would take as 80; values above 65535 fail inside read_decimal.
  if (digits.size() > 5) return std::nullopt;
  return read_decimal<std::uint16_t>(digits);
}

bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    // Without another dot, find gives npos and min turns it into the end of the name.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    // An empty label catches a leading, trailing or doubled dot, as in ".a", "a." or "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-'; }))
      return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

}  // namespace qor
