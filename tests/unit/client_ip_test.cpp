/*
 * Checks client_ip, which picks the client address of a Request: the connected peer, or the
 * X-Real-IP header when the peer is a loopback address. The first table shows which header values
 * replace the peer and when the call fails. The second shows that an accepted header value comes
 * back rewritten in its standard text form.
 */
#include "console/client_ip.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "console/http.h"

namespace qor::console {
namespace {

TEST(ClientIp, RealIpCountsOnlyFromALoopbackPeer) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;  // empty: the check fails
  };
  const Case cases[] = {
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "10.1.2.3"}}, "10.1.2.3"},
      {"127.8.9.10", {{"x-real-ip", "10.1.2.3"}}, "10.1.2.3"},
      {"::1", {{"X-REAL-IP", "2001:db8::1"}}, "2001:db8::1"},
      {"::ffff:127.0.0.1", {{"X-Real-IP", "10.1.2.3"}}, "10.1.2.3"},
      {"127.0.0.1", {{"X-Real-IP", "10.1.2.3"}, {"X-Real-IP", "10.9.9.9"}}, "10.1.2.3"},
      // Not an address: the peer stands.
      {"127.0.0.1", {{"X-Real-IP", "printer"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "10.1.2.3:80"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "[::1]"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", ""}}, "127.0.0.1"},
      // A zone names a link of this computer, not the client: two links would read as one.
      {"127.0.0.1", {{"X-Real-IP", "fe80::1%1"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "fe80::1%lo"}}, "127.0.0.1"},
      {"::1", {{"X-Real-IP", "fe80::1%25lo"}}, "::1"},
      {"127.0.0.1", {{"X-Real-IP", "[fe80::1%1]"}}, "127.0.0.1"},
      {"127.0.0.1", {{"X-Real-IP", "fe80::1"}}, "fe80::1"},
      // From any other peer the header is ignored.
      {"192.0.2.10", {{"X-Real-IP", "10.1.2.3"}}, "192.0.2.10"},
      {"2001:db8::5", {{"X-Real-IP", "10.1.2.3"}}, "2001:db8::5"},
      {"::ffff:192.0.2.10", {{"X-Real-IP", "127.0.0.1"}}, "::ffff:192.0.2.10"},
      {"", {}, ""},
      {"", {{"X-Real-IP", "10.1.2.3"}}, ""},
  };
  for (const Case& c : cases) {
    Request request;
    request.peer = c.peer;
    request.headers = c.headers;
    auto client = client_ip(request);
    SCOPED_TRACE(c.peer);
    // An empty expected value marks a case where client_ip must fail, as it does for an empty
    // peer.
    if (c.expected.empty()) {
      EXPECT_FALSE(client.ok());
    } else {
      // ASSERT keeps client-> from being read after a failed call.
      ASSERT_TRUE(client.ok()) << client.message();
      EXPECT_EQ(client->ip, c.expected);
    }
  }
}

TEST(ClientIp, AddressesInTheirStandardTextForm) {
  // Zero groups shrink to the longest run, the first on a tie, so 2001:db8:0:0:1:0:0:1 shortens
  // its first pair and keeps its second. ::ffff:c000:0201 and ::c000:201 end in dotted form, while
  // 0:0:0:0:0:1:c000:201 does not.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::abcd:ef", "fe80::abcd:ef"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"::c000:201", "::192.0.2.1"},
      {"::2", "::0.0.0.2"},
      {"0:0:0:0:0:1:c000:201", "::1:c000:201"},
  };
  for (const auto& [written, expected] : cases) {
    Request request;
    // With a loopback peer the header always stands, so only its text form is under test.
    request.peer = "127.0.0.1";
    request.headers.add("X-Real-IP", written);
    auto client = client_ip(request);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->ip, expected) << written;
  }
}

}  // namespace
}  // namespace qor::console
