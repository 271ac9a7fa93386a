#include "console/server.h"
#include "bytes_server.h"
#include "console/client_ip.h"
#include "console/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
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

struct Answer {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = false;
};

// One connection to the server under test, speaking raw HTTP so every byte is the test's.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Answer read_answer() {
    http::response_parser<http::string_body> parser;
    parser.skip(false);
    http::read(socket_, buffer_, parser);
    auto& message = parser.get();
    Answer answer;
    answer.status = static_cast<int>(message.result_int());
    answer.reason = std::string(message.reason());
    for (const auto& field : message) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers[name] = std::string(field.value());
    }
    answer.body = message.body();
    answer.keep_alive = message.keep_alive();
    return answer;
  }

  Answer send(std::string_view method, std::string_view target, std::string_view body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // "Host: test" unless the headers name a host of their own.
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (std::none_of(headers.begin(), headers.end(),
                     [](const auto& header) { return beast::iequals(header.first, "Host"); }))
      raw += "Host: test\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    send_raw(raw);
    return read_answer();
  }

  // True when the server closes the connection before `bound` passes.
  bool closed_within(std::chrono::seconds bound) {
    char byte;
    bool closed = false;
    socket_.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) {
      closed = ec && ec != asio::error::operation_aborted;
    });
    io_.restart();
    io_.run_for(bound);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.run();
    }
    return closed;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

ServerSettings test_settings() {
  ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  settings.workers = 4;
  settings.log_level = LogLevel::critical;
  return settings;
}

std::unique_ptr<Server> start(std::vector<Route> routes,
                              ServerSettings settings = test_settings()) {
  auto server = Server::start(settings, std::move(routes));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.message());
  return server.ok() ? std::move(server.value()) : nullptr;
}

const char* const JOB_FORM =
    "jid=7&job=W+1&part=P&qty=2&start=a&stop=b&checksum=c&chip=d&vendor=e&part_type=f&date=g&"
    "lot=h&user=i&machine=j";
const std::pair<std::string, std::string> FORM_TYPE = {"Content-Type",
                                                       "application/x-www-form-urlencoded"};

// Routes of the test's own: pages that echo what they were handed, a failing one, and the forms.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> seen;
  void add(std::string text) {
    std::lock_guard guard(lock);
    seen.push_back(std::move(text));
  }
};

std::vector<Route> test_routes(Recorder& recorder) {
  return {
      {"root", "GET", "/",
       [](const Request& r) -> Result<Response> { return html_page("root:" + r.query); }},
      {"ok", "GET", "/ok", [](const Request&) -> Result<Response> { return ok_text(); }},
      {"fails", "GET", "/fails",
       [](const Request&) -> Result<Response> { return fail("no printer"); }},
      {"throws", "GET", "/throws",
       [](const Request&) -> Result<Response> { throw std::runtime_error("boom"); }},
      {"job_post", "POST", "/job",
       [&recorder](const Request&, const ClientIp& client, Job job) -> Result<Response> {
         recorder.add(client.ip + " " + job.job + " " + std::to_string(job.qty));
         return see_other_home();
       }},
      {"settings_post", "POST", "/settings",
       [&recorder](const Request&, const ClientIp& client, Settings s) -> Result<Response> {
         recorder.add(client.ip + " " + s.printer_host + ":" + std::to_string(s.printer_port));
         return see_other_home();
       }},
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start(test_routes(recorder_));
    ASSERT_NE(server_, nullptr);
  }
  Recorder recorder_;
  std::unique_ptr<Server> server_;
};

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
      EXPECT_NE(answer.body.find("<h1>404 Not Found</h1>"), std::string::npos);
    }
    EXPECT_TRUE(answer.keep_alive);
  }
}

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
  Answer answer = client.send("POST", "/job", JOB_FORM, {FORM_TYPE});
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.reason, "See Other");
  EXPECT_EQ(answer.headers["location"], "/");
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(recorder_.seen, std::vector<std::string>{"127.0.0.1 W 1 2"});
}

TEST_F(ServerTest, FormCheckAnswersBeforeTheHandler) {
  struct Case {
    std::string name, target, content_type, body;
    int status;
  };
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
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Answer answer = client.send("POST", c.target, c.body, headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 303) ++handled;
    EXPECT_EQ(recorder_.seen.size(), handled) << "the handler ran for a refused form";
  }
  EXPECT_EQ(recorder_.seen.back(), "127.0.0.1 p:9100");
}

TEST_F(ServerTest, MalformedRequestAnswers400AndCloses) {
  Client client(server_->port());
  client.send_raw("GET / HTTP/1.1\r\nHost test\r\n\r\n");
  Answer answer = client.read_answer();
  EXPECT_EQ(answer.status, 400);
  EXPECT_FALSE(answer.keep_alive);
}

TEST_F(ServerTest, AnHttp10ClientIsAnsweredInItsVersion) {
  Client client(server_->port());
  client.send_raw("GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Answer kept = client.read_answer();
  EXPECT_EQ(kept.body, "Ok");
  EXPECT_TRUE(kept.keep_alive);
  client.send_raw("GET /ok HTTP/1.0\r\n\r\n");
  Answer closed = client.read_answer();
  EXPECT_EQ(closed.body, "Ok");
  EXPECT_FALSE(closed.keep_alive);
  EXPECT_TRUE(client.closed_within(std::chrono::seconds(4)));
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerThenTheRealOne) {
  Client client(server_->port());
  const std::string body = JOB_FORM;
  client.send_raw(
      "POST /job HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(client.read_answer().status, 100);
  client.send_raw(body);
  EXPECT_EQ(client.read_answer().status, 303);
}

// Standard output, where the server's log goes, caught in a file while it lives.
class CapturedOutput {
 public:
  CapturedOutput()
      : file_(std::filesystem::temp_directory_path() /
              ("server_log_" + std::to_string(::getpid()))) {
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.string().c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedOutput() {
    restore();
    std::filesystem::remove(file_);
  }
  // Ends the capture and gives the lines written meanwhile.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(ServerLog, WarningsAndErrorsButNoLinePerRequest) {
  struct Case {
    std::string target, content_type, body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"/ok", "", "", {}},
      {"/nothing", "", "", {}},
      {"/job", "", JOB_FORM, {}},
      {"/job",
       "text/plain",
       JOB_FORM,
       {"console warning: Form data does not have form content type."}},
      {"/job", "", "jid=1=2", {"console error: The request's form string was malformed."}},
      {"/job", "", "jid=1", {"console error: The incoming form failed to parse."}},
      {"/fails", "", "", {"console error: route fails failed: no printer"}},
  };
  for (const LogLevel level : {LogLevel::normal, LogLevel::off}) {
    Recorder recorder;
    ServerSettings settings = test_settings();
    settings.log_level = level;
    auto server = start(test_routes(recorder), settings);
    ASSERT_NE(server, nullptr);
    Client client(server->port());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target + " " + c.body);
      CapturedOutput output;
      const bool form = c.target == "/job";
      std::vector<std::pair<std::string, std::string>> headers;
      if (form)
        headers.emplace_back("Content-Type",
                             c.content_type.empty() ? FORM_TYPE.second : c.content_type);
      client.send(form ? "POST" : "GET", c.target, c.body, headers);
      EXPECT_EQ(output.lines(), level == LogLevel::off ? std::vector<std::string>{} : c.lines);
    }
  }
}

TEST(ServerLog, StartUpLinesGiveTheSettingsThenTheAddress) {
  auto own_names = platform::host_names();
  ASSERT_TRUE(own_names.ok()) << own_names.message();
  std::string own = own_names->front();
  for (std::size_t i = 1; i < own_names->size(); ++i) own += ", " + (*own_names)[i];
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "console:   hosts: (none)"},
      {{"console.example", "Line-PC"}, "console:   hosts: console.example, Line-PC"},
  };
  for (const auto& [hosts, hosts_line] : cases) {
    SCOPED_TRACE(hosts_line);
    CapturedOutput output;
    ServerSettings settings = test_settings();
    settings.log_level = LogLevel::normal;
    settings.source = "console.toml";
    settings.hosts = hosts;
    auto server = start({}, settings);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{
                  "console: settings from console.toml",
                  "console:   address: 127.0.0.1",
                  "console:   port: 0",
                  "console:   workers: 4",
                  "console:   keep-alive: 5 s",
                  "console:   read and write time-outs: 5 s",
                  "console:   form limit: 32768 bytes",
                  "console:   log level: normal",
                  hosts_line,
                  "console:   this computer's host names: " + own,
                  "console: serving on http://127.0.0.1:" + std::to_string(server->port()),
              }));
  }
}

// The client's Host is "test", a name of the settings, unless a case names another; its peer
// address is loopback.
TEST(ServerCrossSite, RefusedRoutesAnswer403BeforeTheirChecksAndHandler) {
  Recorder recorder;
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
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string handled;  // empty: the handler must not run
  };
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
  settings.hosts = {"console.example", "test"};
  auto server = start(std::move(routes), settings);
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder.seen.size();
    Answer answer = client.send(c.method, c.target, c.method == "POST" ? JOB_FORM : "", c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.handled.empty()) {
      EXPECT_EQ(recorder.seen.size(), before) << "the handler ran";
      EXPECT_NE(answer.body.find("<h1>403 Forbidden</h1>"), std::string::npos);
    } else {
      ASSERT_EQ(recorder.seen.size(), before + 1);
      EXPECT_EQ(recorder.seen.back(), c.handled);
    }
    // The connection goes on after a refusal.
    EXPECT_TRUE(answer.keep_alive);
  }

  // An HTTP/1.0 script that sends no Host is served as before.
  const std::size_t before = recorder.seen.size();
  Client old(server->port());
  old.send_raw("GET /print HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read_answer().status, 200);
  ASSERT_EQ(recorder.seen.size(), before + 1);
  EXPECT_EQ(recorder.seen.back(), "print");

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
  settings.form_limit = body.size();
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);
  {
    Client client(server->port());
    EXPECT_EQ(client.send("POST", "/job", body, {FORM_TYPE}).status, 303);
  }
  {
    Client client(server->port());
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
    for (const std::string& part : {body.substr(0, 60), body.substr(60) + "&"}) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      chunks += size + part + "\r\n";
    }
    client.send_raw(chunks + "0\r\n\r\n");
    EXPECT_EQ(client.read_answer().status, 413);
  }
  EXPECT_EQ(recorder.seen.size(), 1u);
}

// Header or trailer field lines of exactly `bytes` bytes, CRLFs included.
std::string field_lines(std::size_t bytes) {
  std::string lines;
  while (bytes > 0) {
    std::size_t line = std::min<std::size_t>(bytes, 8000);
    if (bytes - line > 0 && bytes - line < 5) line -= 5;
    lines += "X: " + std::string(line - 5, 'a') + "\r\n";
    bytes -= line;
  }
  return lines;
}

const std::string CHUNKED_GET = "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

// `count` fields of the smallest kind.
std::string tiny_fields(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "a:\r\n";
  return lines;
}

const std::string HOST = "\r\nHost: t\r\n\r\n";  // ends a request line
const std::string GET = "GET / HTTP/1.1\r\nHost: t\r\n";

struct BoundCase {
  std::string name, request;
  int status;
};

// Each bound with the largest request within it and the smallest beyond it.
std::vector<BoundCase> bound_cases() {
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded\r\n";
  const auto post_job = [&](std::size_t length) {
    return "POST /job HTTP/1.1\r\nHost: t\r\n" + form_type +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'j');
  };
  const auto with_extensions = [](std::size_t length) {
    return CHUNKED_GET + "1;" + std::string(length - 1, 'e') + "\r\na\r\n0\r\n\r\n";
  };
  std::string unending_trailer = CHUNKED_GET + "0\r\n";
  while (unending_trailer.size() < 64 * 1024) unending_trailer += "X: a\r\n";
  return {
      {"request line of 8 KiB", "GET /?" + std::string(8192 - 15, 'q') + " HTTP/1.1" + HOST, 200},
      {"request line over 8 KiB", "GET /?" + std::string(8192 - 14, 'q') + " HTTP/1.1" + HOST, 414},
      {"request line without an end", "GET /" + std::string(20000, 'q'), 414},
      {"header field of 8 KiB", GET + "X: " + std::string(8189, 'a') + "\r\n\r\n", 200},
      {"header field over 8 KiB", GET + "X: " + std::string(8190, 'a') + "\r\n\r\n", 431},
      // Host's line is 9 bytes with its CRLF.
      {"header fields of 32 KiB", GET + field_lines(32768 - 9) + "\r\n", 200},
      {"header fields over 32 KiB", GET + field_lines(32769 - 9) + "\r\n", 431},
      // The count of fields is bounded too: see the wire cases.
      {"a 101st header field begun", GET + tiny_fields(100) + "a", 431},
      {"trailer field of 8 KiB", CHUNKED_GET + "0\r\nX: " + std::string(8189, 'a') + "\r\n\r\n",
       200},
      {"trailer field over 8 KiB", CHUNKED_GET + "0\r\nX: " + std::string(8190, 'a') + "\r\n\r\n",
       431},
      {"trailer field of 64 KiB less two",
       CHUNKED_GET + "0\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      // The header's fields, Host and "Transfer-Encoding: chunked", are 37 bytes with CRLFs.
      {"header and trailer fields of 32 KiB",
       CHUNKED_GET + "0\r\n" + field_lines(32768 - 37) + "\r\n", 200},
      {"header and trailer fields over 32 KiB",
       CHUNKED_GET + "0\r\n" + field_lines(32769 - 37) + "\r\n", 431},
      {"a trailer without its end", unending_trailer, 431},
      {"chunk extensions of 4 KiB", with_extensions(4096), 200},
      {"chunk extensions over 4 KiB", with_extensions(4097), 400},
      {"chunk line without an end", CHUNKED_GET + "1;" + std::string(20000, 'e'), 400},
      // Within the form limit the body reaches the form check, which refuses this one.
      {"body of the form limit", post_job(32768), 422},
      {"body over the form limit", post_job(32769), 413},
  };
}

TEST(ServerBounds, TheSmallestRequestOverEachBoundIsRefusedAndTheServerGoesOn) {
  Recorder recorder;
  auto server = start(test_routes(recorder));
  ASSERT_NE(server, nullptr);
  for (const BoundCase& c : bound_cases()) {
    SCOPED_TRACE(c.name);
    {
      Client client(server->port());
      client.send_raw(c.request);
      Answer answer = client.read_answer();
      EXPECT_EQ(answer.status, c.status);
      if (c.status != 200 && c.status != 422) {
        EXPECT_FALSE(answer.keep_alive);
        EXPECT_TRUE(client.closed_within(std::chrono::seconds(4)));
      }
    }
    Client next(server->port());
    EXPECT_EQ(next.send("GET", "/ok").body, "Ok");
  }
}

// The same bounds when the request arrives in reads of any size, so that a line or a bound
// falls across reads.
TEST(ServerBounds, HoldWhateverTheSizeOfTheReads) {
  Recorder recorder;
  BytesServer server(test_settings(), test_routes(recorder));
  for (const BoundCase& c : bound_cases()) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.request.size()}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      const std::string answered = server.answer(c.request, piece);
      ASSERT_GE(answered.size(), 12u);
      EXPECT_EQ(answered.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    }
  }
}

TEST(ServerBounds, RefusalsUseTheErrorPage) {
  Recorder recorder;
  auto server = start(test_routes(recorder));
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  client.send_raw("GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(8190, 'a') + "\r\n\r\n");
  Answer answer = client.read_answer();
  EXPECT_EQ(answer.status, 431);
  EXPECT_EQ(answer.reason, "Request Header Fields Too Large");
  EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(answer.body,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>431 Request "
            "Header Fields Too Large</title></head>\n<body><h1>431 Request Header Fields Too "
            "Large</h1></body>\n</html>\n");
}

TEST(ServerBounds, TrailerFieldsAreReadAndDropped) {
  std::vector<Route> routes = {
      {"echo", "GET", "/", [](const Request& r) -> Result<Response> {
         return html_page(std::string(r.header("X-Late").value_or("none")) + "|" + r.body);
       }}};
  const std::string answered =
      BytesServer(test_settings(), std::move(routes))
          .answer(CHUNKED_GET + "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Late: yes\r\n\r\n", 3);
  EXPECT_NE(answered.find("\r\n\r\nnone|abcde"), std::string::npos) << answered;
}

struct WireAnswer {
  int status = 0;
  bool keep_alive = false;
  std::string body;
  std::size_t content_length = 0;
};

// The answers in a connection's output, in order; the first has no body when it answers HEAD.
std::vector<WireAnswer> wire_answers(std::string_view output, bool first_to_head) {
  std::vector<WireAnswer> answers;
  while (!output.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (answers.empty() && first_to_head) parser.skip(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(output.data(), output.size()), ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << "not an HTTP answer: " << output;
      break;
    }
    output.remove_prefix(used);
    const auto& message = parser.get();
    WireAnswer answer{static_cast<int>(message.result_int()), message.keep_alive(), message.body(),
                      0};
    if (auto length = message.find(http::field::content_length); length != message.end())
      answer.content_length = std::stoul(std::string(length->value()));
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A page that shows what its handler was handed.
Route echo_route() {
  return {"echo", "GET", "/echo", [](const Request& r) -> Result<Response> {
            return html_page(std::string(r.header("Host").value_or("none")) + "|" +
                             std::string(r.header("X-Real-IP").value_or("none")) + "|" + r.path +
                             "|" + r.query + "|" + r.body);
          }};
}

// How the server answers requests on the wire where its routes do not decide: the framing, Host,
// HEAD, the interim answer, trailers, the target's forms, empty lines and the count of fields.
// Each case is followed on its connection by a probe, "GET /ok", answered only if the
// connection goes on.
TEST(ServerWire, EachCaseIsAnsweredWithItsStatusAndClosesOrGoesOn) {
  struct Case {
    std::string name, bytes;
    std::vector<int> statuses;  // without the probe's
    bool closes;
    std::string body = {};  // of the first answer, when given
    bool probe = true;
  };
  const std::string post = "POST /job HTTP/1.1\r\nHost: t\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string chunked_form = std::string("3\r\njid\r\n") + "0\r\n\r\n";
  const std::string length = std::to_string(std::strlen(JOB_FORM));
  const std::string sized = "Content-Length: " + length + "\r\n";
  const std::string echo_chunked =
      "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n";
  const Case cases[] = {
      // Transfer codings: only a final chunked frames a request.
      {"chunked, then another coding",
       post + form + "Transfer-Encoding: chunked, gzip\r\n\r\n" + chunked_form,
       {400},
       true},
      {"gzip alone, beside a length",
       post + form + "Transfer-Encoding: gzip\r\n" + sized + "\r\n" + JOB_FORM,
       {400},
       true},
      {"identity", post + form + "Transfer-Encoding: identity\r\n\r\n", {400}, true},
      {"chunked twice",
       post + form + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"an unknown coding before chunked",
       post + form + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_form,
       {501},
       true},
      {"an unknown coding in a field of its own",
       post + form + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {501},
       true},
      {"chunked and a length",
       post + form + "Transfer-Encoding: chunked\r\n" + sized + "\r\n" + chunked_form,
       {400},
       true},
      {"a length and chunked",
       post + form + sized + "Transfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"chunked from an HTTP/1.0 client",
       "POST /job HTTP/1.0\r\nConnection: keep-alive\r\n" + form +
           "Transfer-Encoding: chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      {"chunked in any case",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ChunKed\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      // Content-Length: only the same text repeated, as a proxy in front would read it too.
      {"a length twice", post + form + sized + sized + "\r\n" + JOB_FORM, {303}, false},
      {"a length twice in one field",
       post + form + "Content-Length: " + length + ", " + length + "\r\n\r\n" + JOB_FORM,
       {303},
       false},
      {"a length and the same with a leading zero",
       post + form + sized + "Content-Length: 0" + length + "\r\n\r\n" + JOB_FORM,
       {400},
       true},
      {"a length and the same with a leading zero in one field",
       post + form + "Content-Length: " + length + ", 0" + length + "\r\n\r\n" + JOB_FORM,
       {400},
       true},
      // A folded field line (obs-fold): refused rather than unfolded.
      {"a field folded with a blank",
       "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: b\r\n c\r\n\r\n",
       {400},
       true},
      {"a field folded with a tab",
       "GET /ok HTTP/1.1\r\nHost: t\r\nX-A: b\r\n\tc\r\n\r\n",
       {400},
       true},
      {"chunked folded into an empty Transfer-Encoding",
       post + form + "Transfer-Encoding:\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + chunked_form,
       {400},
       true},
      // What a recipient must accept: empty list elements, blanks before an extension's ";".
      {"an empty list element after chunked",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked,\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      {"blanks before a chunk extension",
       "GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2 "
       "\t;x=1\r\nab\r\n0\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      // HEAD: the header of the answer alone, no route serving it.
      {"HEAD", "HEAD /ok HTTP/1.1\r\nHost: t\r\n\r\n", {404}, false, ""},
      // Host.
      {"no Host", "GET /ok HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", "GET /ok HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", {400}, true},
      {"a Host with a space", "GET /ok HTTP/1.1\r\nHost: a b\r\n\r\n", {400}, true},
      {"a Host with user", "GET /ok HTTP/1.1\r\nHost: me@t\r\n\r\n", {400}, true},
      {"a Host with a bad port", "GET /ok HTTP/1.1\r\nHost: t:80x\r\n\r\n", {400}, true},
      {"a Host with an open bracket", "GET /ok HTTP/1.1\r\nHost: [::1\r\n\r\n", {400}, true},
      {"a Host not IPv6 in brackets", "GET /ok HTTP/1.1\r\nHost: [t]\r\n\r\n", {400}, true},
      {"two Hosts from HTTP/1.0", "GET /ok HTTP/1.0\r\nHost: t\r\nHost: u\r\n\r\n", {400}, true},
      {"IPv6 and a port",
       "GET /echo HTTP/1.1\r\nHost: [::1]:8000\r\n\r\n",
       {200},
       false,
       "[::1]:8000|none|/echo||"},
      {"a name, percent-encoded, and an empty port",
       "GET /echo HTTP/1.1\r\nHost: a%2Db.example:\r\n\r\n",
       {200},
       false,
       "a%2Db.example:|none|/echo||"},
      {"an empty Host", "GET /echo HTTP/1.1\r\nHost:\r\n\r\n", {200}, false, "|none|/echo||"},
      {"HTTP/1.0 without Host",
       "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       false,
       "none|none|/echo||"},
      // No interim answer to HTTP/1.0, even with the body still to come in small reads.
      {"Expect from HTTP/1.0",
       "POST /job HTTP/1.0\r\nConnection: keep-alive\r\n" + form + "Expect: 100-continue\r\n" +
           sized + "\r\n" + JOB_FORM,
       {303},
       false},
      // Trailer fields are dropped.
      {"X-Real-IP in the trailer",
       echo_chunked + "0\r\nX-Real-IP: 10.9.9.9\r\n\r\n",
       {200},
       false,
       "t|none|/echo||ab"},
      {"Content-Type in the trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\njid\r\n0\r\n" + form + "\r\n",
       {404},
       false},
      // The absolute form: its authority is the Host.
      {"an absolute target",
       "GET http://127.0.0.1:8000/echo?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       {200},
       false,
       "127.0.0.1:8000|none|/echo|x=1|"},
      {"an absolute target without Host",
       "GET HTTPS://Console.Example/echo HTTP/1.1\r\n\r\n",
       {200},
       false,
       "Console.Example|none|/echo||"},
      {"an absolute target without a path",
       "GET http://t?max=3 HTTP/1.1\r\n\r\n",
       {200},
       false,
       "root:max=3"},
      {"an absolute target and two Hosts",
       "GET http://t/echo HTTP/1.1\r\nHost: u\r\nHost: v\r\n\r\n",
       {200},
       false,
       "t|none|/echo||"},
      {"an absolute target without a host",
       "GET http:///ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {400},
       true},
      {"an absolute target with user",
       "GET http://me@t/ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {400},
       true},
      // Empty lines before a request line; a bare LF.
      {"empty lines before the request",
       "\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n",
       {200},
       false,
       "Ok"},
      {"a CRLF after a form", post + form + sized + "\r\n" + JOB_FORM + "\r\n", {303}, false},
      {"a bare LF ends the head", "GET /ok HTTP/1.1\r\nHost: t\r\n\n", {400}, true, {}, false},
      {"a bare LF ends a field", "GET /ok HTTP/1.1\r\nHost: t\n", {400}, true, {}, false},
      {"a bare LF before the request", "\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n", {400}, true},
      // The count of fields.
      {"100 header fields", GET + tiny_fields(99) + "\r\n", {200}, false},
      {"101 header fields", GET + tiny_fields(100) + "\r\n", {431}, true},
      {"100 trailer fields", echo_chunked + "0\r\n" + tiny_fields(100) + "\r\n", {200}, false},
      {"101 trailer fields", echo_chunked + "0\r\n" + tiny_fields(101) + "\r\n", {431}, true},
  };
  const std::string probe = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  // One server for every case, as a connection leaves nothing behind for the next.
  Recorder recorder;
  std::vector<Route> routes = test_routes(recorder);
  routes.push_back(echo_route());
  BytesServer server(test_settings(), std::move(routes));
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      recorder.seen.clear();
      const std::string output = server.answer(c.bytes + (c.probe ? probe : ""), piece);
      const bool head = c.bytes.starts_with("HEAD");
      const std::vector<WireAnswer> answers = wire_answers(output, head);
      std::vector<int> statuses;
      for (const WireAnswer& answer : answers) statuses.push_back(answer.status);
      std::vector<int> expected = c.statuses;
      if (!c.closes && c.probe) expected.push_back(200);
      ASSERT_EQ(statuses, expected) << output;
      if (c.closes) {
        EXPECT_FALSE(answers.back().keep_alive);
      }
      if (!c.closes && c.probe) {
        EXPECT_EQ(answers.back().body, "Ok");
      }
      if (head) {
        EXPECT_GT(answers.front().content_length, 0u);
      }
      if (!c.body.empty()) {
        EXPECT_EQ(answers.front().body, c.body);
      }
      // No form was taken where the case refuses it or its type is not a form's.
      if (c.statuses.back() != 303) {
        EXPECT_TRUE(recorder.seen.empty());
      }
    }
  }
}

// HEAD has no route, so it answers the 404 that GET of an unknown path answers, without its body.
TEST(ServerWire, HeadAnswersTheHeaderThatGetWouldWithoutTheBody) {
  Recorder recorder;
  BytesServer server(test_settings(), test_routes(recorder));
  const std::string got = server.answer("GET /ok/ HTTP/1.1\r\nHost: t\r\n\r\n", 65536);
  const std::string headed = server.answer("HEAD /ok/ HTTP/1.1\r\nHost: t\r\n\r\n", 65536);
  const std::size_t end = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(headed, got.substr(0, end));
  EXPECT_NE(got.find("Content-Length: " + std::to_string(got.size() - end)), std::string::npos);
}

// The heap the program holds, as its allocator counts it: a sanitizer's own memory is not in it.
std::optional<std::size_t> heap_in_use() {
#if defined(QOR_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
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

  constexpr int CONNECTIONS = 64;
  const std::string plain =
      "POST /job HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 10\r\n";
  // With its three fields, the most fields the bound lets through.
  std::string tiny = plain;
  for (std::size_t i = 3; i < FIELD_COUNT_LIMIT; ++i) tiny += "a:\r\n";
  const std::string heads[] = {plain + "\r\n", tiny + "\r\n"};
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";

  asio::io_context io;
  std::vector<tcp::socket> sockets;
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
  const std::size_t before = *heap_in_use();
  hold(heads[0]);
  const std::size_t plain_held = *heap_in_use();
  hold(heads[1]);
  const std::size_t tiny_held = *heap_in_use();

  const double plain_cost = (double(plain_held) - double(before)) / CONNECTIONS;
  const double tiny_cost = (double(tiny_held) - double(plain_held)) / CONNECTIONS;
  const double fields_cost = tiny_cost - plain_cost;
  const double fields_bytes = double(heads[1].size() - heads[0].size());
  // Each field was a pair of strings once: 80 bytes for the 4 of "a:" and its CRLF.
  EXPECT_GT(fields_cost, 0.0) << "the measure does not see the server's heap";
  EXPECT_LE(fields_cost, 2 * fields_bytes)
      << "a held connection costs " << plain_cost << " bytes, and " << fields_cost
      << " more for the " << fields_bytes << " bytes of its tiny fields";
}

// One server answers connection after connection: whatever a connection sent, cut off where it
// was, the next one is answered as by a server that never saw it.
TEST(BytesServer, AConnectionLeavesNothingBehindForTheNext) {
  const std::string next =
      "GET /?next HTTP/1.1\r\nHost: t\r\n\r\nPOST /job HTTP/1.1\r\nHost: t\r\nContent-Length: "
      "3\r\n\r\nab";
  Recorder recorder;
  const std::string fresh = BytesServer(test_settings(), test_routes(recorder)).answer(next, 5);
  ASSERT_EQ(fresh.substr(0, 12), "HTTP/1.1 200");
  const std::vector<std::pair<std::string, std::string>> before = {
      {"nothing", ""},
      {"a request line cut off", "GET /?first HT"},
      {"a header cut off", "GET /?first HTTP/1.1\r\nHost: t"},
      {"a body cut off", "POST /job HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\njid=1"},
      {"a chunk cut off", CHUNKED_GET + "10\r\nabc"},
      {"a wait for 100-continue",
       "POST /job HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
      {"two whole requests",
       "GET /?first HTTP/1.1\r\nHost: t\r\n\r\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a handler that throws", "GET /throws HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"a refusal with its body unread",
       "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(8190, 'a') + "\r\n\r\n" +
           std::string(1000, 'b')},
  };
  BytesServer server(test_settings(), test_routes(recorder));
  for (const auto& [name, input] : before) {
    SCOPED_TRACE(name);
    server.answer(input, 3);
    EXPECT_EQ(server.answer(next, 5), fresh);
  }
}

TEST(ServerWorkers, HandlersRunAtTheSameTime) {
  // The first handler waits for the second; run one at a time it would give up.
  std::mutex lock;
  std::condition_variable arrived;
  bool second_ran = false;
  std::vector<Route> routes = {
      {"first", "GET", "/first",
       [&](const Request&) -> Result<Response> {
         std::unique_lock guard(lock);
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
  EXPECT_EQ(second.send("GET", "/second").status, 200);
  EXPECT_EQ(first.read_answer().status, 200);
}

TEST(ServerTimeouts, IdleAndSlowConnectionsAreClosed) {
  Recorder recorder;
  ServerSettings settings = test_settings();
  settings.keep_alive = std::chrono::seconds(1);
  settings.timeout = std::chrono::seconds(1);
  auto server = start(test_routes(recorder), settings);
  ASSERT_NE(server, nullptr);

  Client idle(server->port());
  EXPECT_EQ(idle.send("GET", "/ok").status, 200);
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
  std::ofstream(file, std::ios::binary) << content;
  std::vector<Route> routes = {
      {"file", "GET", "/file",
       [&](const Request&) -> Result<Response> {
         // Held open a while, as the store holds its database file.
         std::ifstream in(file, std::ios::binary);
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         std::stringstream read;
         read << in.rdbuf();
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
  constexpr int IDLE = 150;
  constexpr int BUSY = 32;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  std::vector<Clock::duration> open_for(IDLE, Clock::duration::zero());
  std::vector<bool> closed(IDLE, false);
  std::array<char, 16> scratch;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    idle.back()->async_read_some(
        asio::buffer(scratch),
        [&, i, opened = Clock::now()](boost::system::error_code ec, std::size_t) {
          closed[i] = ec && ec != asio::error::operation_aborted;
          open_for[i] = Clock::now() - opened;
        });
  }
  std::thread watcher([&] { io.run_for(std::chrono::seconds(6)); });

  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < BUSY; ++t) {
    busy.emplace_back([&] {
      try {
        Client client(server->port());
        for (auto until = Clock::now() + std::chrono::milliseconds(2500); Clock::now() < until;) {
          (client.send("GET", "/file").status == 200 ? answered : failed)++;
        }
      } catch (const std::exception&) {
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
    EXPECT_GE(open_for[i], std::chrono::milliseconds(900))
        << "idle connection " << i << " was closed before its time-out";
  }
  Client after(server->port());
  EXPECT_EQ(after.send("GET", "/file").status, 200);
  std::filesystem::remove(file);
}

TEST(ServerKeepAlive, ZeroClosesAfterEveryAnswer) {
  Recorder recorder;
  ServerSettings settings = test_settings();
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
  auto second = Server::start(settings, {});
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("cannot bind 127.0.0.1:" + std::to_string(first->port())),
            std::string::npos)
      << second.message();
  EXPECT_NE(second.message().find("os error"), std::string::npos) << second.message();
}

TEST(ServerStart, PeerAddressReachesClientIp) {
  std::vector<Route> routes = {{"ip", "GET", "/ip", [](const Request& r) -> Result<Response> {
                                  auto client = client_ip(r);
                                  if (!client) return client.error();
                                  return html_page(client->ip);
                                }}};
  auto server = start(std::move(routes));
  ASSERT_NE(server, nullptr);
  Client client(server->port());
  EXPECT_EQ(client.send("GET", "/ip").body, "127.0.0.1");
  EXPECT_EQ(client.send("GET", "/ip", {}, {{"X-Real-IP", "2001:DB8::7"}}).body, "2001:db8::7");
}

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
    if (c.expected.empty()) {
      EXPECT_FALSE(client.ok());
    } else {
      ASSERT_TRUE(client.ok()) << client.message();
      EXPECT_EQ(client->ip, c.expected);
    }
  }
}

TEST(ClientIp, AddressesInTheirStandardTextForm) {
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
    request.peer = "127.0.0.1";
    request.headers.add("X-Real-IP", written);
    auto client = client_ip(request);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client->ip, expected) << written;
  }
}

// The server's own settings, from a file and an environment the test writes.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        ("server_settings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write_config(std::string_view text) {
    auto file = folder_ / "console.toml";
    std::ofstream(file) << text;
    return file.string();
  }
  Result<ServerSettings> load() {
    return load_server_settings([this](std::string_view name) -> std::optional<std::string> {
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    });
  }

  std::filesystem::path folder_;
  std::map<std::string, std::string> environment_;
};

TEST_F(ServerSettingsTest, DefaultsWithoutFileOrVariables) {
  environment_["QOR_CONSOLE_CONFIG"] = (folder_ / "absent.toml").string();
  auto settings = load();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->address, "0.0.0.0");
  EXPECT_EQ(settings->port, 8000);
  EXPECT_EQ(settings->workers, std::max(1u, std::thread::hardware_concurrency()) * 2);
  EXPECT_EQ(settings->keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(settings->timeout, std::chrono::seconds(5));
  EXPECT_EQ(settings->form_limit, 32768u);
  EXPECT_EQ(settings->log_level, LogLevel::normal);
  EXPECT_TRUE(settings->hosts.empty());
}

TEST_F(ServerSettingsTest, FileThenVariables) {
  environment_["QOR_CONSOLE_CONFIG"] = write_config(
      "address = \"127.0.0.1\"\nport = 9000\nworkers = 3\nkeep_alive = 0\ntimeout = 7\n"
      "form_limit = 1024\nlog_level = \"critical\"\n");
  environment_["QOR_CONSOLE_PORT"] = "9100";
  environment_["QOR_CONSOLE_ADDRESS"] = "::1";
  auto settings = load();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->address, "::1");
  EXPECT_EQ(settings->port, 9100);
  EXPECT_EQ(settings->workers, 3u);
  EXPECT_EQ(settings->keep_alive, std::chrono::seconds(0));
  EXPECT_EQ(settings->timeout, std::chrono::seconds(7));
  EXPECT_EQ(settings->form_limit, 1024u);
  EXPECT_EQ(settings->log_level, LogLevel::critical);
}

// 253 characters in labels of at most 63.
const std::string LONGEST_HOST_NAME = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                      std::string(63, 'c') + "." + std::string(61, 'd');

TEST_F(ServerSettingsTest, HostsAreAListInTheFileAndCommaSeparatedInTheVariable) {
  using Hosts = std::vector<std::string>;
  struct Case {
    std::string file;                     // empty: no file
    std::optional<std::string> variable;  // QOR_CONSOLE_HOSTS
    Hosts hosts;
  };
  const Case cases[] = {
      {"hosts = [\"console.example\", \"Line-PC\"]\n", {}, {"console.example", "Line-PC"}},
      {"hosts = \"console.example, line-pc\"\n", {}, {"console.example", "line-pc"}},
      {"hosts = []\n", {}, {}},
      {"", "console.example,line-pc", {"console.example", "line-pc"}},
      {"", " console.example , line-pc\t", {"console.example", "line-pc"}},
      {"", "line-pc", {"line-pc"}},
      {"", "192.0.2.10", {"192.0.2.10"}},
      {"", "a-1.b2.example", {"a-1.b2.example"}},
      {"", LONGEST_HOST_NAME, {LONGEST_HOST_NAME}},
      {"", std::string(63, 'a'), {std::string(63, 'a')}},
      {"", "", {}},
      {"", "  ", {}},
      // The variable's list stands in place of the file's, an empty one too.
      {"hosts = [\"console.example\"]\n", "line-pc", {"line-pc"}},
      {"hosts = [\"console.example\"]\n", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.variable.value_or("(unset)"));
    environment_.clear();
    environment_["QOR_CONSOLE_CONFIG"] =
        c.file.empty() ? (folder_ / "absent.toml").string() : write_config(c.file);
    if (c.variable) environment_["QOR_CONSOLE_HOSTS"] = *c.variable;
    auto settings = load();
    ASSERT_TRUE(settings.ok()) << settings.message();
    EXPECT_EQ(settings->hosts, c.hosts);
  }
}

TEST_F(ServerSettingsTest, InvalidSettingsNameTheSettingAndTheReason) {
  struct Case {
    std::string variable, value, expected;
  };
  const Case cases[] = {
      {"QOR_CONSOLE_PORT", "65536", "QOR_CONSOLE_PORT = \"65536\": not a port number"},
      {"QOR_CONSOLE_PORT", "80x", "QOR_CONSOLE_PORT = \"80x\": not a port number"},
      {"QOR_CONSOLE_PORT", "", "QOR_CONSOLE_PORT = \"\": not a port number"},
      {"QOR_CONSOLE_PORT", "-1", "not a port number"},
      {"QOR_CONSOLE_PORT", " 80", "not a port number"},
      {"QOR_CONSOLE_ADDRESS", "localhost", "QOR_CONSOLE_ADDRESS = \"localhost\": not an IPv4"},
      {"QOR_CONSOLE_WORKERS", "0", "QOR_CONSOLE_WORKERS = \"0\": not a number of worker threads"},
      {"QOR_CONSOLE_KEEP_ALIVE", "5s", "QOR_CONSOLE_KEEP_ALIVE = \"5s\": not a number of seconds"},
      {"QOR_CONSOLE_TIMEOUT", "0", "QOR_CONSOLE_TIMEOUT = \"0\": not a number of seconds"},
      {"QOR_CONSOLE_FORM_LIMIT", "32 KiB",
       "QOR_CONSOLE_FORM_LIMIT = \"32 KiB\": not a number of bytes"},
      {"QOR_CONSOLE_LOG_LEVEL", "loud", "QOR_CONSOLE_LOG_LEVEL = \"loud\": not a log level"},
      {"QOR_CONSOLE_HOSTS", "console.example:8000",
       "QOR_CONSOLE_HOSTS = \"console.example:8000\": \"console.example:8000\" is not a host "
       "name (letters, digits and \"-\" in labels separated by \".\", without a port)"},
      {"QOR_CONSOLE_HOSTS", "a.example,,b", "\"\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a.example,", "\"\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line pc", "\"line pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a.example line-pc", "\"a.example line-pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line_pc", "\"line_pc\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "-line", "\"-line\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "line-", "\"line-\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "a..example", "\"a..example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", ".example", "\".example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "console.example.", "\"console.example.\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "http://console.example", "\"http://console.example\" is not"},
      {"QOR_CONSOLE_HOSTS", "*.example", "\"*.example\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "[::1]", "\"[::1]\" is not a host name"},
      {"QOR_CONSOLE_HOSTS", "caf\xc3\xa9.example", "is not a host name"},
      {"QOR_CONSOLE_HOSTS", std::string(64, 'a'), "is not a host name"},
      {"QOR_CONSOLE_HOSTS", LONGEST_HOST_NAME + "a", "is not a host name"},
  };
  environment_["QOR_CONSOLE_CONFIG"] = (folder_ / "absent.toml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    auto saved = environment_;
    environment_[c.variable] = c.value;
    auto settings = load();
    environment_ = saved;
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.message().find(c.expected), std::string::npos) << settings.message();
  }
}

TEST_F(ServerSettingsTest, BadFilesNameTheFileAndTheProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"prot = 8000\n", "unknown setting \"prot\""},
      {"[console]\nport = 8000\n", "unknown setting \"console\""},
      {"port = 70000\n", "port = \"70000\": not a port number"},
      {"port = 1.5\n", "port: not a number or a text"},
      {"port = \n", "line 1"},
      {"hosts = [\"console.example:8000\"]\n",
       "hosts: \"console.example:8000\" is not a host name (letters, digits"},
      {"hosts = \"a.example,,b\"\n", "hosts = \"a.example,,b\": \"\" is not a host name"},
      {"hosts = [\"a.example\", 1]\n", "hosts: not a list of texts"},
      {"hosts = [[\"a.example\"]]\n", "hosts: not a list of texts"},
      {"hosts = 5\n", "hosts: not a text or a list of texts"},
      {"port = [8000]\n", "port: not a number or a text"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::string file = write_config(text);
    environment_["QOR_CONSOLE_CONFIG"] = file;
    auto settings = load();
    ASSERT_FALSE(settings.ok());
    EXPECT_NE(settings.message().find(file), std::string::npos) << settings.message();
    EXPECT_NE(settings.message().find(expected), std::string::npos) << settings.message();
  }
  // A folder where the file should be cannot be read.
  environment_["QOR_CONSOLE_CONFIG"] = folder_.string();
  EXPECT_FALSE(load().ok());
}

}  // namespace
}  // namespace qor::console
