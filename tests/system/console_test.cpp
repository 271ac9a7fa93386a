// What the console answers and logs for requests its routes do not take.
#include <gtest/gtest.h>

#include "harness.h"

namespace qor::system_test {
namespace {

constexpr const char* SETTINGS_FORM =
    "printer_host=127.0.0.1&printer_port=9100&laser_host=127.0.0.1&laser_port=4242";

TEST(Console, FormsThatDoNotReadAreRefusedWithTheirStatusAndNothingIsStored) {
  struct Case {
    std::string name, content_type, body;
    int status;
    std::string logged;  // empty: no line expected
  };
  const std::string form_type = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"plain text", "text/plain", SETTINGS_FORM, 404,
       "console warning: Form data does not have form content type."},
      {"a further =", form_type, std::string(SETTINGS_FORM) + "&machine=a=b", 400,
       "console error: The request's form string was malformed."},
      {"a missing field", form_type, "printer_host=127.0.0.1", 422,
       "console error: The incoming form failed to parse."},
      {"not UTF-8", form_type, std::string(SETTINGS_FORM) + "&machine=\xff", 500, ""},
      // Cut off at the limit, the machine name would be stored short.
      {"over the form limit", form_type,
       std::string(SETTINGS_FORM) + "&machine=" + std::string(32 * 1024, 'm'), 413, ""},
  };
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "POST";
    request.target = "/settings";
    request.headers = {{"Content-Type", c.content_type}};
    request.body = c.body;
    std::string error;
    auto answer = http(request, &error);
    ASSERT_TRUE(answer.has_value()) << error;
    EXPECT_EQ(answer->status, c.status);
    if (!c.logged.empty()) {
      EXPECT_TRUE(program.out().wait_for(c.logged)) << program.transcript();
    }
  }
  EXPECT_TRUE(db_rows(sandbox, "SELECT id FROM settings").empty());

  // The same form, read whole, is stored.
  HttpRequest request;
  request.method = "POST";
  request.target = "/settings";
  request.headers = {{"Content-Type", form_type}};
  request.body = SETTINGS_FORM;
  auto answer = http(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 303);
  EXPECT_EQ(db_rows(sandbox, "SELECT id FROM settings").size(), 1u);
}

TEST(Console, UnknownPathsAndMethodsAnswer404) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/no_such_page"}, {"GET", "/home.js/"}, {"PUT", "/settings"}, {"DELETE", "/"}};
  for (const auto& [method, target] : cases) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    auto answer = http(request);
    ASSERT_TRUE(answer.has_value()) << method << " " << target;
    EXPECT_EQ(answer->status, 404) << method << " " << target;
    EXPECT_NE(answer->body.find("404 Not Found"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor::system_test
