// Who the console records as the client of a stored form.
#include <gtest/gtest.h>

#include "harness.h"

namespace qor::system_test {
namespace {

std::string newest_settings_ip(const Sandbox& sandbox) {
  auto rows = db_rows(sandbox, "SELECT ip FROM settings ORDER BY id DESC LIMIT 1");
  return rows.empty() ? std::string() : rows[0][0];
}

HttpRequest settings_form(std::string host, std::string real_ip) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/settings";
  request.host = host;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"X-Real-IP", std::move(real_ip)}};
  request.body = "printer_host=127.0.0.1&printer_port=9100&laser_host=127.0.0.1&laser_port=4242";
  return request;
}

TEST(ClientIp, RealIpIsBelievedOnlyFromThisComputer) {
  // A second address on loopback: a peer from it is not a loopback address. Only in a network
  // of the test's own, never on the machine's.
  if (!own_network()) GTEST_SKIP() << "needs a network namespace of its own";
  ASSERT_TRUE(run_command({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}));
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();

  auto answer = http(settings_form("127.0.0.1", "198.51.100.7"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(newest_settings_ip(sandbox), "198.51.100.7");

  HttpRequest from_outside = settings_form("192.0.2.10", "198.51.100.7");
  from_outside.source = "192.0.2.10";
  answer = http(from_outside);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(newest_settings_ip(sandbox), "192.0.2.10");

  // Not an address: the peer's own stands.
  answer = http(settings_form("127.0.0.1", "printer-room"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(newest_settings_ip(sandbox), "127.0.0.1");
}

}  // namespace
}  // namespace qor::system_test
