/*
 * Drives the console HTTP server end to end over loopback sockets: routing, the shared error
 * pages, the checks a form passes before its handler, refusals of malformed or oversized requests,
 * cross-site refusals, the Date header, time-outs, keep-alive, concurrent handlers and the memory
 * a held connection costs. Most tests start a server with start() on test_routes bound to a
 * Recorder and talk to it through a Client that sends requests and parses each Answer. The
 * Recorder's seen list is how a test tells whether a handler ran and with what. A few tests open
 * raw asio sockets to hold many connections at once, and one calls Server::State::read_outcome
 * directly with no network.
 */
#include "console/server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "console/answer_date.h"
#include "console/client_ip.h"
#include "console/request_reader.h"
#include "console/session.h"
#include "support/server_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its address and thread sanitizers through these predefined macros.
#define QOR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature instead; the nested #if keeps that call away from
// compilers that do not define it.
#define QOR_SANITIZER_HEAP 1
#endif
#endif
#if defined(QOR_SANITIZER_HEAP)
// The sanitizers' allocators count what the program holds; their own memory is not in it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qor::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so server_ goes before recorder_, the object its route
// handlers write into.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // test_routes takes the recorder so the handlers can append what they saw; ASSERT_NE in SetUp
    // stops the test before any request if start gave nothing.
    server_ = start(test_routes(recorder_));
    ASSERT_NE(server_, nullptr);
  }
  Recorder recorder_;
  std::unique_ptr<Server> server_;
};

// All cases share one connection, so every answer must keep it open for the next case. The target
// is split at its first '?' only ("/?a=1?b=2" gives the handler "a=1?b=2"), paths are matched
// case-sensitively ("/OK" is 404), and a path served for one method is 404 for another (POST /ok,
// GET /job).
TEST_F(ServerTest, RoutesByMethodAndPathAndAnswersTheSharedResponses) {
  struct Case {
    std::string method, target;
    int status;
    std::string content_type, body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "root:"},
      {"GET", "/?max=20", 200, "text/html; charset=utf-8", "root:max=20"},
      {"GET", "/?a=1?b=2", 200, "text/html; charset=utf-8", "root:a=1?b=2"},
      {"GET", "/ok", 200, "text/plain; charset=utf-8", "Ok"},
      {"GET", "/nothing", 404, "text/html; charset=utf-8", ""},
      {"GET", "/OK", 404, "text/html; charset=utf-8", ""},
      {"POST", "/ok", 404, "text/html; charset=utf-8", ""},
      {"GET", "/job", 404, "text/html; charset=utf-8", ""},
      {"DELETE", "/", 404, "text/html; charset=utf-8", ""},
  };
  Client client(server_->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer answer = client.send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers["content-type"], c.content_type);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
    } else {
      // Error pages are HTML whatever the route would have answered, so the check looks for the
      // heading rather than an exact body.
      EXPECT_NE(answer.body.find("<h1>404 Not Found</h1>"), std::string::npos);
    }
    // A missed route is an ordinary answer: the connection stays open.
    EXPECT_TRUE(answer.keep_alive);
  }
}

// Each failing target must give a full 500 page, and the connection must still serve /ok right
// after it.
TEST_F(ServerTest, AFailingHandlerAnswers500AndTheNextRequestIsServed) {
  Client client(server_->port());
  for (const char* target : {"/fails", "/throws"}) {
    Answer failed = client.send("GET", target);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.reason, "Internal Server Error");
    EXPECT_NE(failed.body.find("500 Internal Server Error"), std::string::npos);
    // Same connection, next request.
    EXPECT_EQ(client.send("GET", "/ok").body, "Ok");
  }
}

TEST_F(ServerTest, AStoredFormRedirectsHome) {
  Client client(server_->port());
  // FORM_TYPE is a header name and value pair, sent as the request's Content-Type.
  Answer answer = client.send("POST", "/job", JOB_FORM, {FORM_TYPE});
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.reason, "See Other");
  EXPECT_EQ(answer.headers["location"], "/");
  EXPECT_EQ(answer.body, "");
  // The record starts with the peer address, so the handler received the loopback address along
  // with the parsed form.
  EXPECT_EQ(recorder_.seen, std::vector<std::string>{"127.0.0.1 W 1 2"});
}

// handled counts the cases answered 303; after each case the recorder must hold exactly that many
// entries, so a form refused with 400, 404, 422 or 500 never reached its handler.
TEST_F(ServerTest, FormCheckAnswersBeforeTheHandler) {
  struct Case {
    std::string name, target, content_type, body;
    int status;
  };
  // Byte 0xff never occurs in UTF-8, so the appended byte alone makes the body invalid.
  const std::string not_utf8 = std::string(JOB_FORM) + "\xff";
  const Case cases[] = {
      {"form type with parameters, any case", "/job",
       "Application/X-WWW-Form-Urlencoded; charset=utf-8", JOB_FORM, 303},
      {"plain text is not a form", "/job", "text/plain", JOB_FORM, 404},
      {"no content type", "/job", "", JOB_FORM, 404},
      {"multipart is not this form", "/job", "multipart/form-data; boundary=x", JOB_FORM, 404},
      {"a body that is not UTF-8", "/job", FORM_TYPE.second, not_utf8, 500},
      {"a further = in a value", "/job", FORM_TYPE.second, std::string(JOB_FORM) + "&lot=1=2", 400},
      {"a missing field", "/job", FORM_TYPE.second, "jid=1", 422},
      {"an empty form", "/job", FORM_TYPE.second, "", 422},
      {"settings read", "/settings", FORM_TYPE.second,
       "printer_host=p&printer_port=9100&laser_host=l&laser_port=4242", 303},
      {"settings with a bad port", "/settings", FORM_TYPE.second,
       "printer_host=p&printer_port=65536&laser_host=l&laser_port=4242", 422},
  };
  Client client(server_->port());
  std::size_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string> > headers;
    // An empty content_type sends no header at all, which differs from an empty header value.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Answer answer = client.send("POST", c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 303) ++handled;
    EXPECT_EQ(recorder_.seen.size(), handled) << "the handler ran for a refused form";
  }
  // The settings case is the last 303, so its record is the newest one.
  EXPECT_EQ(recorder_.seen.back(), "127.0.0.1 p:9100");
}

TEST_F(ServerTest, MalformedRequestAnswers400AndCloses) {
  Client client(server_->port());
  // "Host test" lacks the colon of a header field, which the parser rejects.
  client.send_raw("GET / HTTP/1.1\r\nHost test\r\n\r\n");
  Answer answer = client.read_answer();
  EXPECT_EQ(answer.status, 400);
  // After a malformed head the server does not keep the connection.
  EXPECT_FALSE(answer.keep_alive);
}

// Sent in three writes, a request line without a version is answered as at once: long before
// the connection's time-out, while the client still holds its side open.
TEST(ServerRequestLine, AVersionlessLineInPiecesIsAnswered400AtOnce) {
  Recorder recorder;
  ServerSettings settings = test_settings();
  // Both time-outs are far longer than the 30 s the client waits, so an answer or close in that
  // window can only come from the refusal itself.
  settings.timeout = std::chrono::seconds(600);
  settings.keep_alive = std::chrono::seconds(600);
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  // Together the pieces form "GET /home.js" and a line end, a request line with no HTTP version.
  for (const char* piece : {"GET /ho", "me.js", "\r\n"}) client.send_raw(piece);
  const std::optional<Answer> answer = client.read_answer_within(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << "no answer while the connection was open";
  EXPECT_EQ(answer->status, 400);
  EXPECT_FALSE(answer->keep_alive);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(30)));
}

TEST_F(ServerTest, AnHttp10ClientIsAnsweredInItsVersion) {
  Client client(server_->port());
  // HTTP/1.0 keeps a connection only when asked with Connection: keep-alive.
  client.send_raw("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer kept = client.read_answer();
  EXPECT_EQ(kept.body, "Ok");
  EXPECT_TRUE(kept.keep_alive);
  // Without that header the answer marks the connection closed, and the server must then close it.
  client.send_raw("GET /ok HTTP/1.0\r\n\r\n");
  Answer closed = client.read_answer();
  EXPECT_EQ(closed.body, "Ok");
  EXPECT_FALSE(closed.keep_alive);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(4)));
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerThenTheRealOne) {
  Client client(server_->port());
  const std::string body = JOB_FORM;
  // Only the head is sent; the body waits until the server answers 100 Continue.
  client.send_raw(
      "POST /job HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // The interim answer comes before the body is read, then the real answer follows on the same
  // connection.
  EXPECT_EQ(client.read_answer().status, 100);
  client.send_raw(body);
  EXPECT_EQ(client.read_answer().status, 303);
}

// What ends a read decides what the session does next, one named case each.
TEST(ServerReadOutcome, EachEndOfAReadServesRefusesOrCloses) {
  using Outcome = Server::State::ReadOutcome;
  // refuse records a status in the reader and returns an error code; read_outcome recognises that
  // code from the reader it is given and refuses with the recorded status.
  RequestReader refused(1024);
  const beast::error_code refusal = refused.refuse(431);
  const RequestReader unrefused(1024);
  struct Case {
    std::string name;
    // A reference is enough here because both readers are declared before the array and outlive
    // it.
    const RequestReader& reader;
    beast::error_code ec;
    Outcome::Kind kind;
    int status;
  };
  // Serving and closing carry status 0. Limit errors map to 413 for the body and 431 for the head
  // or a full buffer; parser errors and a cut-off message map to 400; a clean end, the time-out
  // and every socket error close without an answer.
  const Case cases[] = {
      {"a whole request", unrefused, {}, Outcome::serve, 0},
      {"the reader's refusal", refused, refusal, Outcome::refuse, 431},
      {"a body over the limit", unrefused, http::error::body_limit, Outcome::refuse, 413},
      {"a head over the parser's limit", unrefused, http::error::header_limit, Outcome::refuse,
       431},
      {"a full buffer", unrefused, http::error::buffer_overflow, Outcome::refuse, 431},
      {"the parser's complaint", unrefused, http::error::bad_version, Outcome::refuse, 400},
      {"a request cut off", unrefused, http::error::partial_message, Outcome::refuse, 400},
      {"no request at all", unrefused, http::error::end_of_stream, Outcome::close, 0},
      {"the time-out", unrefused, beast::error::timeout, Outcome::close, 0},
      {"a reset", unrefused, asio::error::connection_reset, Outcome::close, 0},
      {"the end of the stream", unrefused, asio::error::eof, Outcome::close, 0},
      {"another socket error", unrefused, asio::error::broken_pipe, Outcome::close, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // read_outcome is static and needs only the reader and the error code, so each case is checked
    // without a connection.
    const Outcome outcome = Server::State::read_outcome(c.reader, c.ec);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.status, c.status);
  }
}

// Floored to whole seconds because the Date header has one-second resolution; the system clock
// because Date is wall-clock time.
std::int64_t seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Every answer carries the system clock's Date: a route's, the error pages, and the refusals
// written before any route runs.
TEST(ServerDate, EveryAnswerCarriesTheDateOfTheSystemClock) {
  struct Case {
    std::string name, request;
    int status;
  };
  const std::string form = std::string(JOB_FORM);
  // The head is left open: each case adds its own Content-Length or Transfer-Encoding line and the
  // blank line.
  const std::string post =
      "POST /job HTTP/1.1\r\nHost: t\r\n" + FORM_TYPE.first + ": " + FORM_TYPE.second + "\r\n";
  const Case cases[] = {
      {"a page", "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n", 200},
      {"a redirect", post + "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
       303},
      {"no route", "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 404},
      {"a failing route", "GET /fails HTTP/1.1\r\nHost: t\r\n\r\n", 500},
      {"another site's request",
       "GET /print HTTP/1.1\r\nHost: t\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"a malformed request", "GET / HTTP/1.1\r\nHost test\r\n\r\n", 400},
      {"a request line over its bound",
       "GET /?" + std::string(REQUEST_LINE_LIMIT, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"a field over its bound",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(FIELD_LINE_LIMIT, 'a') + "\r\n\r\n", 431},
      {"a body over the form limit",
       post + "Content-Length: 32769\r\n\r\n" + std::string(32769, 'j'), 413},
      {"an unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\njid\r\n0\r\n\r\n",
       501},
  };
  Recorder recorder;
  std::vector<Route> routes = test_routes(recorder);
  // A route refused to other sites, so the 403 case has something to refuse.
  routes.push_back({"print", "GET", "/print",
                    [](const Request&) -> Result<Response> { return ok_text(); },
                    CrossSite::refused});
  auto server = start(std::move(routes));
  ASSERT_NE(server, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, since several of these refusals close their connection.
    Client client(server->port());
    const std::int64_t before = seconds_now();
    client.send_raw(c.request);
    Answer answer = client.read_answer();
    const std::int64_t after = seconds_now();
    EXPECT_EQ(answer.status, c.status);
    const std::string date = answer.headers["date"];
    // is_imf_fixdate checks only the format; the loop below checks the value.
    EXPECT_TRUE(is_imf_fixdate(date)) << date;
    // Written between the request and the answer's arrival; a clock set meanwhile may move it
    // by a second or two.
    bool within = false;
    // With before = after = 1000, the date must equal one of the five strings for seconds 998 to
    // 1002.
    for (std::int64_t second = before - 2; second <= after + 2; ++second)
      within = within || date == date_view(imf_fixdate(second));
    EXPECT_TRUE(within) << date << " is not between " << date_view(imf_fixdate(before)) << " and "
                        << date_view(imf_fixdate(after));
  }
}

// The client's Host is "test", a name of the settings, unless a case names another; its peer
// address is loopback.
TEST(ServerCrossSite, RefusedRoutesAnswer403BeforeTheirChecksAndHandler) {
  Recorder recorder;
  // print and job_post refuse other sites; page serves every site, which the cases compare
  // against.
  std::vector<Route> routes = {
      {"print", "GET", "/print",
       [&recorder](const Request&) -> Result<Response> {
         recorder.add("print");
         return ok_text();
       },
       CrossSite::refused},
      {"page", "GET", "/page",
       [&recorder](const Request&) -> Result<Response> {
         recorder.add("page");
         return ok_text();
       }},
      {"job_post", "POST", "/job",
       [&recorder](const Request&, const ClientIp&, Job job) -> Result<Response> {
         recorder.add("job " + job.job);
         return see_other_home();
       },
       CrossSite::refused},
  };
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string> > headers;
    int status;
    std::string handled;  // empty: the handler must not run
  };
  // A request with no Origin and no Sec-Fetch-Site is served; an Origin or Host outside the
  // configured hosts, a "null" origin, or Sec-Fetch-Site cross-site is refused. Host names match
  // case-insensitively on any port, IP addresses and localhost are accepted, and X-Forwarded-Host
  // naming a configured host is accepted with its own origin.
  const Case cases[] = {
      {"no headers", "GET", "/print", {}, 200, "print"},
      {"this site's origin", "GET", "/print", {{"Origin", "http://test"}}, 200, "print"},
      {"cross-site", "GET", "/print", {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
      {"a route that serves every site",
       "GET",
       "/page",
       {{"Sec-Fetch-Site", "cross-site"}},
       200,
       "page"},
      {"a form from this site",
       "POST",
       "/job",
       {FORM_TYPE, {"Origin", "http://test"}},
       303,
       "job W 1"},
      {"a form from another site",
       "POST",
       "/job",
       {FORM_TYPE, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"a null origin", "POST", "/job", {FORM_TYPE, {"Origin", "null"}}, 403, ""},
      // Refused before the form is looked at: not the 404 of a body that is not a form.
      {"another site's body of any type",
       "POST",
       "/job",
       {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"behind a proxy on this computer",
       "POST",
       "/job",
       {FORM_TYPE, {"X-Forwarded-Host", "console.example"}, {"Origin", "https://console.example"}},
       303,
       "job W 1"},
      // A page whose own name is pointed at this computer: its origin matches its Host.
      {"a re-pointed page's form",
       "POST",
       "/job",
       {FORM_TYPE,
        {"Host", "evil.example:8000"},
        {"Origin", "http://evil.example:8000"},
        {"Sec-Fetch-Site", "same-origin"}},
       403,
       ""},
      {"a re-pointed page's body of any type",
       "POST",
       "/job",
       {{"Content-Type", "text/plain"},
        {"Host", "evil.example:8000"},
        {"Origin", "http://evil.example:8000"}},
       403,
       ""},
      {"another host from a plain client", "GET", "/print", {{"Host", "evil.example"}}, 403, ""},
      {"a name of the settings in another case, on any port",
       "GET",
       "/print",
       {{"Host", "TEST:9000"}, {"Origin", "http://test:9000"}},
       200,
       "print"},
      {"an address", "GET", "/print", {{"Host", "192.0.2.10:8000"}}, 200, "print"},
      {"localhost", "GET", "/print", {{"Host", "localhost:8000"}}, 200, "print"},
      {"another host on a route that serves every site",
       "GET",
       "/page",
       {{"Host", "evil.example"}},
       200,
       "page"},
  };
  ServerSettings settings = test_settings();
  settings.log_level = LogLevel::normal;
  // "test" matches the Host the Client sends by default; "console.example" is reached only through
  // the X-Forwarded-Host case.
  settings.hosts = {"console.example", "test"};
  auto server = start(std::move(routes), settings);
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder.seen.size();
    // POST cases send the same form body whatever their headers, so only the site check tells them
    // apart.
    Answer answer = client.send(c.method, c.target, c.method == "POST" ? JOB_FORM : "", c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.handled.empty()) {
      EXPECT_EQ(recorder.seen.size(), before) << "the handler ran";
      EXPECT_NE(answer.body.find("<h1>403 Forbidden</h1>"), std::string::npos);
    } else {
      // ASSERT_EQ stops the case before seen.back() could read an older record.
      ASSERT_EQ(recorder.seen.size(), before + 1);
      EXPECT_EQ(recorder.seen.back(), c.handled);
    }
    // The connection goes on after a refusal.
    EXPECT_TRUE(answer.keep_alive);
  }

  // An HTTP/1.0 script that sends no Host is served as before.
  const std::size_t before = recorder.seen.size();
  // A separate client, since an HTTP/1.0 request without keep-alive has its connection closed
  // after the answer.
  Client old(server->port());
  old.send_raw("GET /print HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_answer().status, 200);
  ASSERT_EQ(recorder.seen.size(), before + 1);
  EXPECT_EQ(recorder.seen.back(), "print");

  // From here the output is captured: both refusals, one by Sec-Fetch-Site and one by Host, must
  // each print the same warning naming the route and nothing else.
  CapturedOutput output;
  EXPECT_EQ(client.send("GET", "/print", {}, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  EXPECT_EQ(client.send("GET", "/print", {}, {{"Host", "evil.example:8000"}}).status, 403);
  const std::string line = "console warning: route print refused a request from another site.";
  EXPECT_EQ(output.lines(), (std::vector<std::string>{line, line}));
}

TEST(ServerFormLimit, ABodyOverTheLimitIsRefusedWhole) {
  Recorder recorder;
  ServerSettings settings = test_settings();
  const std::string body = JOB_FORM;
  // The limit equals the body's size, so the first body is exactly at the limit and must pass.
  settings.form_limit = body.size();
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);
  {
    Client client(server->port());
    EXPECT_EQ(client.send("POST", "/job", body, {FORM_TYPE}).status, 303);
  }
  {
    Client client(server->port());
    // One byte more than the limit gives 413 and a closed connection.
    Answer answer = client.send("POST", "/job", body + "&", {FORM_TYPE});
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.reason, "Payload Too Large");
    EXPECT_FALSE(answer.keep_alive);
  }
  {
    // Sent in chunks, the size is known only while reading.
    Client client(server->port());
    client.send_raw(
        "POST /job HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
    std::string chunks;
    // The two parts total the body plus "&", one byte over the limit, which the server can learn
    // only while reading chunks.
    for (const std::string& part : {body.substr(0, 60), body.substr(60) + "&"}) {
      char size[16];
      // "%zx" writes the chunk size in hexadecimal and a line end, as chunked coding requires; a
      // part of 60 bytes gives "3c\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      chunks += size + part + "\r\n";
    }
    client.send_raw(chunks + "0\r\n\r\n");
    EXPECT_EQ(client.read_answer().status, 413);
  }
  // Only the first request, the one at the limit, reached the handler.
  EXPECT_EQ(recorder.seen.size(), 1u);
}

// The heap the program holds, as its allocator counts it: a sanitizer's own memory is not in it.
std::optional<std::size_t> heap_in_use() {
#if defined(QOR_SANITIZER_HEAP)
  // Under a sanitizer, its allocator's own count of bytes the program holds.
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  // uordblks counts bytes in allocated arena chunks and hblkhd the bytes in mmapped blocks;
  // together they are the heap in use.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  // With no count available, the memory test skips itself.
  return std::nullopt;
#endif
}

// Connections that each hold a whole head while their body never comes, the server waiting:
// what a head of tiny fields costs beyond the same head without them, against the bytes the
// client sent for them.
TEST(ServerMemory, HeldHeadsOfTinyFieldsCostAboutTheirBytes) {
  if (!heap_in_use()) GTEST_SKIP() << "this allocator does not tell what it holds";
  Recorder recorder;
  ServerSettings settings = test_settings();
  settings.timeout = std::chrono::seconds(600);  // the heads are held while the test measures
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);

  // 64 connections per round spread allocator noise over many held heads.
  constexpr int CONNECTIONS = 64;
  // The body of 10 bytes is never sent, so the server holds each head while it waits; Expect makes
  // it answer 100 once the whole head is read.
  const std::string plain =
      "POST /job HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 10\r\n";
  // With its three fields, the most fields the bound lets through.
  std::string tiny = plain;
  // Each added "a:" field with its line end is 4 bytes, so the tiny head is 4 × (FIELD_COUNT_LIMIT
  // − 3) bytes longer than the plain one.
  for (std::size_t i = 3; i < FIELD_COUNT_LIMIT; ++i) tiny += "a:\r\n";
  const std::string heads[] = {plain + "\r\n", tiny + "\r\n"};
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";

  asio::io_context io;
  std::vector<tcp::socket> sockets;
  // Room for all three rounds, so no socket moves while the rounds add to the vector.
  sockets.reserve(3 * CONNECTIONS);
  const auto hold = [&](const std::string& head) {
    for (int i = 0; i < CONNECTIONS; ++i) {
      tcp::socket& socket = sockets.emplace_back(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
      asio::write(socket, asio::buffer(head));
      // The interim answer comes once the server holds the whole head.
      std::array<char, 25> answer{};
      boost::system::error_code ec;
      asio::read(socket, asio::buffer(answer), ec);
      ASSERT_EQ(std::string_view(answer.data(), answer.size()), go_on);
    }
  };
  // What the first connections set up once is not theirs alone.
  hold(heads[0]);
  // The first round is excluded: it carries the server's one-time set-up, and only later rounds
  // measure the cost per connection.
  const std::size_t before = *heap_in_use();
  hold(heads[0]);
  const std::size_t plain_held = *heap_in_use();
  hold(heads[1]);
  const std::size_t tiny_held = *heap_in_use();

  const double plain_cost = (double(plain_held) - double(before)) / CONNECTIONS;
  const double tiny_cost = (double(tiny_held) - double(plain_held)) / CONNECTIONS;
  // The difference of the two per-connection costs leaves the cost of the tiny fields alone.
  const double fields_cost = tiny_cost - plain_cost;
  const double fields_bytes = double(heads[1].size() - heads[0].size());
  // Each field was a pair of strings once: 80 bytes for the 4 of "a:" and its CRLF.
  EXPECT_GT(fields_cost, 0.0) << "the measure does not see the server's heap";
  // The fields may cost at most twice the bytes the client sent for them.
  EXPECT_LE(fields_cost, 2 * fields_bytes)
      << "a held connection costs " << plain_cost << " bytes, and " << fields_cost
      << " more for the " << fields_bytes << " bytes of its tiny fields";
}

// Only with two workers can the second handler run while the first one waits.
TEST(ServerWorkers, HandlersRunAtTheSameTime) {
  // The first handler waits for the second; run one at a time it would give up.
  std::mutex lock;
  std::condition_variable arrived;
  bool second_ran = false;
  std::vector<Route> routes = {
      {"first", "GET", "/first",
       [&](const Request&) -> Result<Response> {
         std::unique_lock guard(lock);
         // The predicate guards against a notification sent before the wait began; after 10 s the
         // first handler gives up with a 500.
         if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] { return second_ran; })) {
           return fail("the second handler never ran");
         }
         return ok_text();
       }},
      {"second", "GET", "/second",
       [&](const Request&) -> Result<Response> {
         {
           std::lock_guard guard(lock);
           second_ran = true;
         }
         // The flag is set under the lock, and the notification is sent after the lock is
         // released.
         arrived.notify_all();
         return ok_text();
       }},
  };
  ServerSettings settings = test_settings();
  settings.workers = 2;
  auto server = start(std::move(routes), settings);
  ASSERT_NE(server, nullptr);
  Client first(server->port());
  Client second(server->port());
  first.send_raw("GET /first HTTP/1.1\r\nHost: t\r\n\r\n");
  // This send returns only once /second is answered, which the first handler's wait depends on.
  EXPECT_EQ(second.send("GET", "/second").status, 200);
  EXPECT_EQ(first.read_answer().status, 200);
}

TEST(ServerTimeouts, IdleAndSlowConnectionsAreClosed) {
  Recorder recorder;
  ServerSettings settings = test_settings();
  // One second of keep-alive closes the idle client after its answer; one second of time-out
  // closes the client whose head stops mid-field.
  settings.keep_alive = std::chrono::seconds(1);
  settings.timeout = std::chrono::seconds(1);
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);

  Client idle(server->port());
  EXPECT_EQ(idle.send("GET", "/ok").status, 200);
  // Four seconds leaves ample margin beyond the one-second limit.
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(4)));

  Client slow(server->port());
  slow.send_raw("GET /ok HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.closed_within(std::chrono::seconds(4)));
}

// Many time-outs running out while busy connections are served, the load under which a time-out
// once closed a socket beside its connection's own steps: every idle connection is closed at its
// time-out and not before, and no busy connection or handler notices.
TEST(ServerTimeouts, ManyRunningOutAtOnceLeaveTheBusyConnectionsServed) {
  // A name of this run's own: other builds' tests may run at the same time.
  const std::string file = testing::TempDir() + "qor-server-timeouts-" + std::to_string(::getpid());
  const std::string content(4096, 'q');
  // The temporary stream is flushed and closed at the end of the statement, before the server
  // starts.
  std::ofstream(file, std::ios::binary) << content;
  std::vector<Route> routes = {
      {"file", "GET", "/file",
       [&](const Request&) -> Result<Response> {
         // Held open a while, as the store holds its database file.
         std::ifstream in(file, std::ios::binary);
         // The 1 ms sleep keeps the file open while other handlers run.
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         std::stringstream read;
         read << in.rdbuf();
         // A wrong read becomes a 500, which the busy threads count as a failure.
         if (read.str() != content) return fail("the handler's file read back wrong");
         return ok_text();
       }},
  };
  ServerSettings settings = test_settings();
  // The idle connections run out on the first request's time-out; the busy ones, between their
  // requests, only on the keep-alive, which a slow machine must never reach here.
  settings.keep_alive = std::chrono::seconds(30);
  settings.timeout = std::chrono::seconds(1);
  auto server = start(std::move(routes), settings);
  ASSERT_NE(server, nullptr);

  using Clock = std::chrono::steady_clock;
  // The idle connections never send a byte, so each must be closed by the one-second time-out.
  constexpr int IDLE = 150;
  constexpr int BUSY = 32;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket> > idle;
  // Written only by the read handlers on the watcher thread, and read after that thread is joined.
  std::vector<Clock::duration> open_for(IDLE, Clock::duration::zero());
  std::vector<bool> closed(IDLE, false);
  std::array<char, 16> scratch;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    // The read completes when the server closes or resets the socket; opened is taken right after
    // connecting.
    idle.back()->async_read_some(
        asio::buffer(scratch),
        [&, i, opened = Clock::now()](boost::system::error_code ec, std::size_t) {
          // Any error from the server counts as a close; operation_aborted comes from this side
          // and does not.
          closed[i] = ec && ec != asio::error::operation_aborted;
          open_for[i] = Clock::now() - opened;
        });
  }
  // Six seconds covers the one-second time-outs and the busy threads' 2.5 s with room to spare.
  std::thread watcher([&] { io.run_for(std::chrono::seconds(6)); });

  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < BUSY; ++t) {
    // Each busy thread keeps one connection and sends back-to-back requests for 2.5 s, so its gaps
    // never approach the 30 s keep-alive.
    busy.emplace_back([&] {
      try {
        Client client(server->port());
        for (auto until = Clock::now() + std::chrono::milliseconds(2500); Clock::now() < until;) {
          (client.send("GET", "/file").status == 200 ? answered : failed)++;
        }
      } catch (const std::exception&) {
        // An exception, such as a connection closed under a client, counts as a failure.
        failed++;
      }
    });
  }
  for (auto& thread : busy) thread.join();
  watcher.join();

  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < IDLE; ++i) {
    EXPECT_TRUE(closed[i]) << "idle connection " << i << " was never closed";
    // 900 ms rather than a full second leaves room for timer and scheduling granularity.
    EXPECT_GE(open_for[i], std::chrono::milliseconds(900))
        << "idle connection " << i << " was closed before its time-out";
  }
  // The server must still serve a new connection after all the time-outs.
  Client after(server->port());
  EXPECT_EQ(after.send("GET", "/file").status, 200);
  std::filesystem::remove(file);
}

TEST(ServerKeepAlive, ZeroClosesAfterEveryAnswer) {
  Recorder recorder;
  ServerSettings settings = test_settings();
  // A keep-alive of zero means the answer must mark the connection closed.
  settings.keep_alive = std::chrono::seconds(0);
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  Answer answer = client.send("GET", "/ok");
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.keep_alive);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(4)));
}

TEST(ServerStart, AnAddressInUseFailsWithTheSystemError) {
  Recorder recorder;
  auto first = start(test_routes(recorder));
  ASSERT_NE(first, nullptr);
  ServerSettings settings = test_settings();
  settings.port = first->port();
  // Same address and port as the first server, so binding fails; Server::start returns a result
  // carrying the message instead of a server.
  auto second = Server::start(settings, {});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("cannot bind 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << second.message();
  // The message must name the address and port and carry the system's own error text.
  EXPECT_NE(second.message().find("os error"), std::string::npos) << second.message();
}

TEST(ServerStart, PeerAddressReachesClientIp) {
  std::vector<Route> routes = {{"ip", "GET", "/ip", [](const Request& r) -> Result<Response> {
                                  // client_ip can fail; its error is returned as the handler's
                                  // result.
                                  auto client = client_ip(r);
                                  if (!client) return client.error();
                                  return html_page(client->ip);
                                }}};
  auto server = start(std::move(routes));
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  EXPECT_EQ(client.send("GET", "/ip").body, "127.0.0.1");
  // X-Real-IP from a loopback peer replaces the peer address, and the IPv6 address is answered in
  // lower case.
  EXPECT_EQ(client.send("GET", "/ip", {}, {{"X-Real-IP", "2001:DB8::7"}}).body, "2001:db8::7");
}

}  // namespace
}  // namespace qor::console
