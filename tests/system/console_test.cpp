// What the console answers and logs for requests its routes do not take.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio.hpp>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "harness.h"

namespace qor::system_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A raw connection to the console, so that every byte of a request is the test's.
class RawClient {
 public:
  RawClient() : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8000));
  }
  // Sends what the server will take; false once it no longer reads.
  bool send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  bool answered() { return socket_.available() > 0; }
  void end_sending() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }
  // Everything the server sends until it closes the connection, or nullopt past the bound.
  std::optional<std::string> read_to_close(Seconds bound = WAIT) {
    std::string bytes;
    std::array<char, 4096> scratch;
    bool closed = false;
    std::function<void()> next = [&] {
      socket_.async_read_some(asio::buffer(scratch),
                              [&](boost::system::error_code ec, std::size_t n) {
                                bytes.append(scratch.data(), n);
                                if (ec) {
                                  closed = ec != asio::error::operation_aborted;
                                  return;
                                }
                                next();
                              });
    };
    next();
    io_.restart();
    io_.run_for(bound);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.run();
    }
    if (!closed) return std::nullopt;
    return bytes;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

const std::string CHUNKED_GET =
    "GET /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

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

// The connection is answered 431 and closed; the program goes on serving.
void expect_refused_and_still_serving(RawClient& client, Program& program) {
  auto answer = client.read_to_close();
  ASSERT_TRUE(answer.has_value()) << "the connection was not closed";
  EXPECT_TRUE(starts_with(*answer, "HTTP/1.1 431 Request Header Fields Too Large\r\n")) << *answer;
  EXPECT_TRUE(program.running()) << program.transcript();
  auto home = http_get("/");
  ASSERT_TRUE(home.has_value()) << program.transcript();
  EXPECT_EQ(home->status, 200);
}

// One trailer field of 65,534 bytes once made the parser throw and ended the whole program.
TEST(Console, ATrailerFieldOver64KiBIsRefusedAndTheConsoleGoesOn) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
  RawClient client;
  client.send(CHUNKED_GET + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n");
  client.end_sending();
  expect_refused_and_still_serving(client, program);
}

// Trailer lines that never end once grew the program without bound from one connection.
TEST(Console, ATrailerWithoutItsEndIsRefusedOncePastTheBoundAndTheConsoleGoesOn) {
  Sandbox sandbox;
  Program program(sandbox);
  ASSERT_TRUE(wait_for_port(8000)) << program.transcript();
  RawClient client;
  ASSERT_TRUE(client.send(CHUNKED_GET + "0\r\n"));
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += "X-Trailer: 0123456789abcdef0123456789abcdef01234567\r\n";
  // 64 lines a round: the 100 trailer fields end in the 2nd.
  constexpr std::size_t CAP = 1024 * 1024;
  std::size_t sent = 0;
  while (sent < CAP && !client.answered() && client.send(lines)) {
    sent += lines.size();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(sent, CAP) << "still reading trailer lines after a megabyte";
  client.end_sending();
  expect_refused_and_still_serving(client, program);
}

}  // namespace
}  // namespace qor::system_test
