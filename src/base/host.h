// A host and its port as HTTP writes an authority (a Host field, an origin, an absolute
// target's authority): host [":" port]. One reading for every check that looks at one, so that
// what the request reader accepts is what the cross-site and host checks see.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor {

enum class HostKind { name, ipv4, ipv6, future };

struct HostAndPort {
  std::string_view host;  // as written, an IP literal without its brackets; may be empty
  HostKind kind = HostKind::name;
  std::string_view port;  // its digits, as written; empty when none is written, or only ":"
};

// A name (percent-encoded bytes allowed), an IPv4 address, or in brackets an IPv6 address or an
// address of a future version, then a port of digits. Anything else does not read: a user part,
// blanks, a bracket without its address, an IPv6 zone, a port that is not digits.
std::optional<HostAndPort> read_host_and_port(std::string_view text);

// The number of a port written with at most five digits, up to 65535.
std::optional<std::uint16_t> port_number(std::string_view digits);

// A host name as the console's settings name one: letters, digits and "-" in labels of 1 to 63
// characters that neither begin nor end with "-", separated by "."; at most 253 characters.
bool is_host_name(std::string_view name);

}  // namespace qor
