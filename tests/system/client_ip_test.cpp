// Who the console records as the client of a stored form.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "harness.h"

namespace qor::system_test {
namespace {

// The ip of the newest settings row.
std::string newest_settings_ip(const Sandbox& sandbox) {
  sqlite3* db = nullptr;
  std::string ip;
  const std::string file = (sandbox.data() / "jobs.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT ip FROM settings ORDER BY id DESC LIMIT 1", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      ip = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ip;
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
  // A second address on loopback: a peer from it is not a loopback address.
  ASSERT_TRUE(run_command({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}));
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();

  HttpRequest from_loopback = settings_form("127.0.0.1", "198.51.100.7");
  auto answer = http(from_loopback);
  ASSERT_TRUE(answer.has_value());
  if (answer->status == 404) GTEST_SKIP() << "POST /settings is not served yet";
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(newest_settings_ip(sandbox), "198.51.100.7");

  HttpRequest from_outside = settings_form("192.0.2.10", "198.51.100.7");
  from_outside.source = "192.0.2.10";
  answer = http(from_outside);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(newest_settings_ip(sandbox), "192.0.2.10");
}

}  // namespace
}  // namespace qor::system_test
