// IP addresses as the console reads and writes them: the peer's, "X-Real-IP"'s, the settings'.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qor::console {

// The standard text form, the same on every platform: RFC 5952 for IPv6, and the last 32 bits
// of an IPv4-mapped or IPv4-compatible address in dotted form.
std::string address_text(const boost::asio::ip::address& address);

// A bare address: no brackets, no port, no zone ("%eth0"): a zone names a link of this
// computer, so two clients on two links would read as one.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);
// An address to listen on, where a link-local one needs its zone.
std::optional<boost::asio::ip::address> parse_listen_address(std::string_view text);

// Also an IPv4 loopback address written as IPv4-mapped IPv6.
bool is_loopback(const boost::asio::ip::address& address);

}  // namespace qor::console
