/*
 * Tests three parsers. read_host_and_port splits text into a host kind, the host without brackets
 * and the port digits. port_number turns those digits into a 16-bit port. is_host_name checks
 * dot-separated host names. Accepted and refused inputs are listed case by case, so a change to
 * one grammar rule shows up as a named failing text.
 */
#include "base/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qor {
namespace {

// Names may hold percent-escapes and sub-delimiters, and may be empty. A colon with no digits
// after it yields an empty port. Brackets are stripped from IPv6 and "v"-prefixed future forms.
TEST(ReadHostAndPort, ReadsEachFormOfHostAndPort) {
  struct Case {
    std::string text;
    HostKind kind;
    std::string host, port;
  };
  const Case cases[] = {
      {"localhost", HostKind::name, "localhost", ""},
      {"Console.Example:8000", HostKind::name, "Console.Example", "8000"},
      {"a%2Db.example:", HostKind::name, "a%2Db.example", ""},
      {"a-b_c~d!$&'()*+,;=", HostKind::name, "a-b_c~d!$&'()*+,;=", ""},
      {"", HostKind::name, "", ""},
      {":8000", HostKind::name, "", "8000"},
      // The port is digits, however many: its number is the reader's business.
      {"t:99999999", HostKind::name, "t", "99999999"},
      {"192.0.2.10", HostKind::ipv4, "192.0.2.10", ""},
      {"255.255.255.255:80", HostKind::ipv4, "255.255.255.255", "80"},
      // Not four decimal numbers up to 255 without leading zeros: a name.
      {"192.0.2.010", HostKind::name, "192.0.2.010", ""},
      {"192.0.2.256", HostKind::name, "192.0.2.256", ""},
      {"192.0.2", HostKind::name, "192.0.2", ""},
      {"192.0.2.1.5", HostKind::name, "192.0.2.1.5", ""},
      {"[::1]", HostKind::ipv6, "::1", ""},
      {"[::1]:8000", HostKind::ipv6, "::1", "8000"},
      {"[::]", HostKind::ipv6, "::", ""},
      {"[2001:DB8::7]:", HostKind::ipv6, "2001:DB8::7", ""},
      {"[1:2:3:4:5:6:7:8]", HostKind::ipv6, "1:2:3:4:5:6:7:8", ""},
      {"[1:2:3:4:5:6:7::]", HostKind::ipv6, "1:2:3:4:5:6:7::", ""},
      {"[::2:3:4:5:6:7:8]", HostKind::ipv6, "::2:3:4:5:6:7:8", ""},
      {"[::ffff:192.0.2.1]", HostKind::ipv6, "::ffff:192.0.2.1", ""},
      {"[1:2:3:4:5:6:192.0.2.1]", HostKind::ipv6, "1:2:3:4:5:6:192.0.2.1", ""},
      {"[v1.x:y]", HostKind::future, "v1.x:y", ""},
      {"[VaF.a]:1", HostKind::future, "VaF.a", "1"},
  };
  // SCOPED_TRACE tags every failure with the text under test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_host_and_port(c.text);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->host, c.host);
    EXPECT_EQ(read->port, c.port);
  }
}

// Refused texts include: spaces, user info, ports with anything but digits, a second colon, broken
// percent-escapes, slashes and stray brackets, anything after the closing bracket but ":port", and
// zones. For IPv6 it also refuses wrong group counts, more than one "::", and an IPv4 tail that is
// not last or has leading zeros.
TEST(ReadHostAndPort, RefusesWhatIsNotHostAndPort) {
  const std::string cases[] = {
      "a b",
      "me@t",
      "t:80x",
      "t:-1",
      "t:8000:1",
      "a%2",
      "a%zz",
      "a/b",
      "a[b",
      "[::1",
      "[t]",
      "[]",
      "[::1]x",
      "[::1]8000",
      // A zone names a link of this computer, written or percent-encoded.
      "[fe80::1%1]",
      "[fe80::1%25lo]",
      "[1:2:3:4:5:6:7:8:9]",
      "[1:2:3:4:5:6:7]",
      "[1:2:3:4:5:6:7:8::]",
      "[1::2::3]",
      "[:1::2]",
      "[1:::2]",
      "[12345::1]",
      "[::g]",
      "[::192.0.2.1:1]",
      "[192.0.2.1::]",
      "[::192.0.2.01]",
      "[1:2:3:4:5:6:7:192.0.2.1]",
      "[v.x]",
      "[v1.]",
      "[v1x]",
      "[vg.x]",
      "[v1.x%20]",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(read_host_and_port(text).has_value()) << text;
  }
}

// Up to five digits are read, so "08000" gives 8000 while six-digit "000080" is refused despite
// its value. Values past 65535, empty text and any non-digit are refused.
TEST(PortNumber, AtMostFiveDigitsUpTo65535) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},       {"80", 80}, {"08000", 8000}, {"65535", 65535}, {"65536", {}}, {"99999", {}},
      {"000080", {}}, {"", {}},   {"8a", {}},      {"-1", {}},       {" 80", {}},
  };
  for (const auto& [digits, number] : cases) {
    EXPECT_EQ(port_number(digits), number) << digits;
  }
}

TEST(IsHostName, LettersDigitsAndHyphensInLabels) {
  // 253 characters in labels of at most 63.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  // Labels hold letters, digits and inner hyphens. Empty labels, a trailing dot, wildcards,
  // underscores, ports, brackets and non-ASCII bytes are refused.
  const std::pair<std::string, bool> cases[] = {
      {"line-pc", true},
      {"Line-PC", true},
      {"a-1.b2.example", true},
      {"192.0.2.10", true},
      {longest, true},
      {std::string(63, 'a'), true},
      {"", false},
      {longest + "a", false},
      {std::string(64, 'a'), false},
      {"console.example:8000", false},
      {"line pc", false},
      {"line_pc", false},
      {"-line", false},
      {"line-", false},
      {"a..example", false},
      {".example", false},
      {"console.example.", false},
      {"*.example", false},
      {"[::1]", false},
      {"caf\xc3\xa9.example", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_host_name(name), expected) << name;
  }
}

}  // namespace
}  // namespace qor
