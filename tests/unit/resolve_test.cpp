/*
 * Checks resolve_by, a coroutine that turns a host and port into a Resolved within a deadline, by
 * running it to its end on a private io_context. The cases split on whether the host needs the
 * system resolver. IP literals come back even at a past deadline. A name runs out at a past
 * deadline and resolves at a future one. An unknown service gives an error.
 */
#include "net/resolve.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace qor::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs resolve_by on a fresh io_context until no work is left, so it returns only after the
// completion handler has stored the result. The exception pointer is ignored, and an empty
// Resolved with a failed expectation stands for a handler that never ran.
Resolved resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  std::optional<Resolved> out;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, resolve_by(host, port, deadline),
                        [&](std::exception_ptr, Resolved resolved) { out = std::move(resolved); });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out.value_or(Resolved{});
}

// A deadline already past: only an address that never reaches the resolver comes back.
TEST(ResolveBy, AnIpLiteralIsUsedAsItIsWithoutTheResolver) {
  const struct {
    std::string host;
    std::string address;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"192.0.2.7", "192.0.2.7"}};
  for (const auto& c : cases) {
    // With the deadline one second gone, any trip to the resolver would run out, so a pass shows
    // the literal was parsed directly.
    const Resolved got = resolve(c.host, "9100", Clock::now() - 1s);
    ASSERT_FALSE(got.ran_out) << c.host;
    ASSERT_FALSE(got.error) << c.host << ": " << got.error.message();
    ASSERT_EQ(got.endpoints.size(), 1u) << c.host;
    EXPECT_EQ(got.endpoints.begin()->endpoint().address().to_string(), c.address);
    EXPECT_EQ(got.endpoints.begin()->endpoint().port(), 9100);
  }
}

TEST(ResolveBy, ANameRunsOutAtAPastDeadline) {
  const Resolved got = resolve("localhost", "80", Clock::now() - 1s);
  EXPECT_TRUE(got.ran_out);
  // Even the loopback name gives no endpoints once the deadline has passed, because names always
  // go through the resolver.
  EXPECT_EQ(got.endpoints.size(), 0u);
}

TEST(ResolveBy, ANameIsResolvedWithinItsBound) {
  const Resolved got = resolve("localhost", "8081", Clock::now() + 30s);
  ASSERT_FALSE(got.ran_out);
  ASSERT_FALSE(got.error) << got.error.message();
  ASSERT_GT(got.endpoints.size(), 0u);
  for (const auto& entry : got.endpoints) {
    // A name may resolve to several loopback addresses, so each entry is checked instead of a
    // count.
    EXPECT_TRUE(entry.endpoint().address().is_loopback()) << entry.endpoint().address();
    EXPECT_EQ(entry.endpoint().port(), 8081);
  }
}

TEST(ResolveBy, AResolverErrorIsReported) {
  // A service that no system knows, beside an address: the resolver answers at once.
  const Resolved got = resolve("127.0.0.1", "no-such-service-here", Clock::now() + 30s);
  // The failure shows up in error, not ran_out, since the deadline is still 30 s away.
  EXPECT_FALSE(got.ran_out);
  EXPECT_TRUE(got.error);
}

}  // namespace
}  // namespace qor::net
