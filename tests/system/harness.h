// The system-test harness: the real program in a fresh folder, driven through its standard input
// and watched through its output, with fake peers on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::system_test {

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

// Long enough for a loaded machine, short enough that a hang fails the test soon.
inline constexpr Seconds WAIT = 15s;

// A fresh folder holding the program's HOME, its TMPDIR and a fake xdg-open first on PATH.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path temp() const { return root_ / "tmp"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  // The data folder the program keeps under HOME.
  std::filesystem::path data() const { return home() / "qor"; }

  // Every address the fake xdg-open was given, in order.
  std::vector<std::string> opened_urls() const;
  // Makes the fake xdg-open exit with a failure status (as with no browser) or succeed.
  void set_browser_fails(bool fails);

  void write_file(const std::filesystem::path& path, std::string_view bytes) const;
  std::optional<std::string> read_file(const std::filesystem::path& path) const;

 private:
  std::filesystem::path root_;
};

// Lines one stream of the program has written so far.
class Lines {
 public:
  void append(std::string_view bytes);
  std::vector<std::string> all() const;
  // Waits until a line contains the text; gives its position among the lines.
  std::optional<std::size_t> wait_for(std::string_view text, Seconds bound = WAIT) const;
  // Waits until so many lines contain the text.
  bool wait_for_count(std::string_view text, std::size_t count, Seconds bound = WAIT) const;
  std::string joined() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::string partial_;
};

// The program, started in the sandbox with its working folder there.
class Program {
 public:
  using Environment = std::map<std::string, std::string>;
  explicit Program(const Sandbox& sandbox, const Environment& extra = {});
  // Kills the program if it still runs; fails the test if a sanitizer reported in it.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Chooses a tray menu entry by its label.
  void choose(std::string_view label);
  void close_input();

  const Lines& out() const { return *out_; }
  const Lines& err() const { return *err_; }
  // Waits for the standard output's "Waiting on message!".
  bool wait_ready(Seconds bound = WAIT) const;
  // The exit status once the program has ended; nullopt if it is still running after `bound`.
  std::optional<int> wait_exit(Seconds bound = WAIT);
  bool running();

  // What the program wrote, for failure messages.
  std::string transcript() const;

 private:
  int pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Lines> out_ = std::make_shared<Lines>();
  std::shared_ptr<Lines> err_ = std::make_shared<Lines>();
  std::vector<std::thread> readers_;
};

// The rows of a query on the program's "jobs.db", each column as text (NULL as "").
std::vector<std::vector<std::string>> db_rows(const Sandbox& sandbox, const std::string& sql);

// True when the test runs in a network namespace of its own, where it may change loopback.
bool own_network();

// Runs a command line of the test's own (ip, for instance); true when it exits with 0.
bool run_command(const std::vector<std::string>& argv);

// Waits (bounded) until the condition holds.
template <class Condition>
bool wait_until(Condition condition, Seconds bound = WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, Seconds bound = WAIT);

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // a Host here replaces the default
  std::string body;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  std::string source;  // the local address to connect from; empty for the system's choice
};

// One request on a connection of its own; fails with a text when no answer comes.
std::optional<HttpAnswer> http(const HttpRequest& request, std::string* error = nullptr);
// A GET of the target from the console on 127.0.0.1:8000.
std::optional<HttpAnswer> http_get(std::string target);
// A form POST of the body to the target on the console.
std::optional<HttpAnswer> http_post_form(std::string target, std::string body);

}  // namespace qor::system_test
