// The console server under test as its clients see it: raw HTTP on a loopback connection, a
// server on a free port with routes of the tests' own, and the server's log caught as it writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "console/http.h"
#include "console/server.h"

namespace qor::console {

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
    socket_.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }

  void send_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  Answer read_answer() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.skip(false);
    boost::beast::http::read(socket_, buffer_, parser);
    return answer_of(parser.get());
  }

  // The next answer, or nullopt when none has come within `bound`.
  std::optional<Answer> read_answer_within(std::chrono::seconds bound) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    bool read = false;
    boost::beast::http::async_read(socket_, buffer_, parser,
                                   [&](boost::system::error_code ec, std::size_t) { read = !ec; });
    run_within(bound);
    if (!read) return std::nullopt;
    return answer_of(parser.get());
  }

  Answer send(std::string_view method, std::string_view target, std::string_view body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // "Host: test" unless the headers name a host of their own.
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (std::none_of(headers.begin(), headers.end(), [](const auto& header) {
          return boost::beast::iequals(header.first, "Host");
        }))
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
    socket_.async_read_some(boost::asio::buffer(&byte, 1),
                            [&](boost::system::error_code ec, std::size_t) {
                              closed = ec && ec != boost::asio::error::operation_aborted;
                            });
    run_within(bound);
    return closed;
  }

 private:
  // Runs what was started on the socket until it ends, or cancels it once `bound` has passed.
  void run_within(std::chrono::seconds bound) {
    io_.restart();
    io_.run_for(bound);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.run();
    }
  }

  static Answer answer_of(
      const boost::beast::http::response<boost::beast::http::string_body>& message) {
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

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The form of every answer's Date, IMF-fixdate: "Thu, 17 Dec 2026 07:30:00 GMT".
inline bool is_imf_fixdate(std::string_view text) {
  static const std::regex form(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  return std::regex_match(text.begin(), text.end(), form);
}

// A connection's output without its answers' Date lines, so that answers written in different
// seconds compare; each Date taken out must be in its form.
inline std::string without_dates(std::string_view output) {
  constexpr std::string_view name = "\r\nDate: ";
  std::string rest;
  for (std::size_t at = 0;;) {
    const std::size_t line = output.find(name, at);
    rest.append(output.substr(at, line - at));
    if (line == std::string_view::npos) return rest;
    const std::size_t value = line + name.size();
    at = std::min(output.find("\r\n", value), output.size());
    EXPECT_TRUE(is_imf_fixdate(output.substr(value, at - value)))
        << output.substr(value, at - value);
  }
}

inline ServerSettings test_settings() {
  ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  settings.workers = 4;
  settings.log_level = LogLevel::critical;
  return settings;
}

inline std::unique_ptr<Server> start(std::vector<Route> routes,
                                     ServerSettings settings = test_settings()) {
  auto server = Server::start(settings, std::move(routes));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.message());
  return server.ok() ? std::move(server.value()) : nullptr;
}

inline const char* const JOB_FORM =
    "jid=7&job=W+1&part=P&qty=2&start=a&stop=b&checksum=c&chip=d&vendor=e&part_type=f&date=g&"
    "lot=h&user=i&machine=j";
inline const std::pair<std::string, std::string> FORM_TYPE = {"Content-Type",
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

inline std::vector<Route> test_routes(Recorder& recorder) {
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

inline const std::string CHUNKED_GET =
    "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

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

}  // namespace qor::console
