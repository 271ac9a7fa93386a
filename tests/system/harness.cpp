/*
 * Runs the program under test as a child process in a throwaway folder and gives tests ways to
 * drive it and inspect it. Sandbox builds the folder with home, tmp and bin, where a shell-script
 * xdg-open logs every address it gets. Program forks the binary with that folder as its working
 * directory and an environment pointing into it. It writes menu labels to the program's standard
 * input, and one reader thread per output pipe fills a shared Lines buffer that tests poll with a
 * deadline. wait_exit reaps the child and joins those readers, and the destructor kills a program
 * that still runs.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace qor::system_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Tries random names under the system temp folder until create_directory reports that it made a
// new one; an existing name returns false and is retried, while other errors throw.
std::filesystem::path fresh_folder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto folder = base / ("qor-system-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) return folder;
  }
}

// Runs on its own thread until the pipe reaches end of file or a read fails, retrying reads that a
// signal interrupted. The shared_ptr keeps the Lines alive for as long as the thread runs, and the
// descriptor is closed here because the Program no longer holds it.
void read_stream(int fd, std::shared_ptr<Lines> lines) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines->append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

// The three folders must exist before any Program points HOME, TMPDIR and PATH at them.
Sandbox::Sandbox() : root_(fresh_folder()) {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(temp());
  std::filesystem::create_directories(bin());
  // Records its address; fails like a desktop without a browser while "browser_fails" exists.
  const auto script = bin() / "xdg-open";
  // Both paths are baked into the script between single quotes. The script checks the flag file
  // afresh on every call, so set_browser_fails takes effect without rewriting the script.
  write_file(script,
             "#!/bin/sh\n"
             "printf '%s\\n' \"$1\" >> '" +
                 (root_ / "opened").string() +
                 "'\n"
                 "[ -e '" +
                 (root_ / "browser_fails").string() +
                 "' ] && exit 3\n"
                 "exit 0\n");
  // Sets read, write and execute for the owner only; write_file creates the file without the
  // execute bit, and running it through PATH needs that bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::string> Sandbox::opened_urls() const {
  std::vector<std::string> urls;
  // Before the script has run, the file does not exist; the stream then fails and the result is
  // empty.
  std::ifstream in(root_ / "opened");
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

void Sandbox::set_browser_fails(bool fails) {
  if (fails) {
    // Only the file's existence matters to the script, so it is left empty.
    write_file(root_ / "browser_fails", "");
  } else {
    // Removing an absent file just returns false, so turning the flag off twice raises nothing.
    std::filesystem::remove(root_ / "browser_fails");
  }
}

void Sandbox::write_file(const std::filesystem::path& path, std::string_view bytes) const {
  // trunc replaces any earlier contents; binary keeps newlines byte for byte.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> Sandbox::read_file(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, while an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Splits on newline and keeps any tail after the last newline in partial_ until more bytes
// complete it. For example, appending "ab\ncd" and then "e\n" yields the lines "ab" and "cde". The
// lock lets a reader thread append while a test reads.
void Lines::append(std::string_view bytes) {
  std::lock_guard guard(lock_);
  partial_ += bytes;
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
}

std::vector<std::string> Lines::all() const {
  std::lock_guard guard(lock_);
  // Returns a copy so the caller can use it after the lock is released.
  return lines_;
}

// Each pass scans every line from the first, so it also finds lines that arrived before the call,
// and it returns the index of the first match. The lock is released during the 10 ms sleep so the
// reader can append. With a bound of 0s, as the Program destructor uses it, the lines present at
// that moment are checked before it gives up.
std::optional<std::size_t> Lines::wait_for(std::string_view text, Seconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return i;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Counts matching lines, not occurrences, so a line holding the text twice counts once. A count of
// 0 succeeds at once.
bool Lines::wait_for_count(std::string_view text, std::size_t count, Seconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      std::size_t seen = 0;
      for (const auto& line : lines_) seen += line.find(text) != std::string::npos;
      if (seen >= count) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Lines::joined() const {
  std::string text;
  // Each line gets its newline back; text still waiting in partial_ is left out.
  for (const auto& line : all()) text += line + "\n";
  return text;
}

// Builds the whole environment and argument vector before fork, so the child only calls dup2,
// chdir, execve and _exit.
Program::Program(const Sandbox& sandbox, const Environment& extra) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view pair(*entry);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(pair.substr(0, equals));
    // The program's own settings come only from the test.
    if (name.starts_with("QOR_")) continue;
    variables[name] = std::string(pair.substr(equals + 1));
  }
  // These are set after the copied variables, so they win over the inherited values. The sandbox
  // bin comes first on PATH, so its xdg-open shadows any other.
  variables["HOME"] = sandbox.home().string();
  variables["TMPDIR"] = sandbox.temp().string();
  const char* path = std::getenv("PATH");
  // Falls back to /usr/bin:/bin when the test itself has no PATH.
  variables["PATH"] = sandbox.bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  // Applied last, so a test's extra entries override everything, including HOME, TMPDIR and PATH.
  for (const auto& [name, value] : extra) variables[name] = value;
  std::vector<std::string> pairs;
  // The map holds each name once and yields the names in sorted order.
  for (const auto& [name, value] : variables) pairs.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of pairs, so pairs must stay unchanged until execve.
  for (auto& pair : pairs) envp.push_back(pair.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of the executed program. dup2 clears that flag on the
  // copies at descriptors 0, 1 and 2, so only those survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes");
  }
  std::string program = QOR_PROGRAM;
  std::string folder = sandbox.root().string();
  // The program gets no argument other than its own path as argv[0].
  char* argv[] = {program.data(), nullptr};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Exit status 126 marks a failed chdir and 127 a failed execve, so a test can tell them apart
    // through wait_exit.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the write end of stdin and the read ends of stdout and stderr. Closing
  // the child's ends here is what lets each reader see end of file once the program exits.
  input_ = in[1];
  readers_.emplace_back(read_stream, out[0], out_);
  readers_.emplace_back(read_stream, err[0], err_);
}

// running() reaps a child that has ended, which also joins and clears readers_. Otherwise SIGKILL
// and a blocking waitpid end the child, and its readers then reach end of file and are joined
// below.
Program::~Program() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_input();
  for (auto& reader : readers_) reader.join();
  // A sanitizer's report fails the test that ran the program, whatever its exit status (a
  // program that ends with _Exit skips the sanitizer's own exit code).
  if (err_->wait_for("Sanitizer", 0s)) ADD_FAILURE() << "a sanitizer reported:\n" << transcript();
}

// Sends the label and a newline in a single write to the program's standard input.
void Program::choose(std::string_view label) {
  std::string line(label);
  line += '\n';
  // A program that has already ended reads nothing; the test sees that from its status.
  ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] ssize_t n = ::write(input_, line.data(), line.size());
}

void Program::close_input() {
  // Resetting to -1 makes a second call, such as the destructor's, do nothing.
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

bool Program::wait_ready(Seconds bound) const {
  return out_->wait_for("Waiting on message!", bound).has_value();
}

// Polls waitpid without blocking every 10 ms. The status is the exit code for a normal exit, or
// 128 plus the signal number for a killed program, so SIGKILL (9) gives 137. Once status_ is set,
// it is returned at once and waitpid is not called again.
std::optional<int> Program::wait_exit(Seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Everything the program wrote is read before its end is reported.
      for (auto& reader : readers_) reader.join();
      // Cleared so that the destructor does not join the same threads a second time.
      readers_.clear();
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Program::running() {
  // A zero bound means one non-blocking check.
  return !wait_exit(0s).has_value();
}

std::string Program::transcript() const {
  return "standard output:\n" + out_->joined() + "standard error:\n" + err_->joined();
}

// Opens the database read-only and waits up to 5000 ms while the program holds a lock. A failure
// to open or to prepare the query yields no rows, just as a query with no results does, and
// sqlite3_column_text gives a null pointer for SQL NULL, which becomes an empty string.
std::vector<std::vector<std::string>> db_rows(const Sandbox& sandbox, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  const std::string file = (sandbox.data() / "jobs.db").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        }
      }
    }
    sqlite3_finalize(statement);
  }
  // sqlite3_close accepts a null handle as well as the handle of a failed open, so it runs on
  // every path.
  sqlite3_close(db);
  return rows;
}

bool own_network() {
  return QOR_OWN_NETWORK != 0;
}

bool run_command(const std::vector<std::string>& argv) {
  // execvp needs non-const char pointers, hence the copy; the command is looked up on PATH.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& arg : copy) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // Retries a wait that a signal interrupted; a command that could not be executed exits 127 and
  // counts as a failure.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tries a fresh connection every 20 ms; only a completed connect counts, and the socket closes
// again as it leaves scope.
bool wait_for_port(std::uint16_t port, Seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < deadline) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<HttpAnswer> http(const HttpRequest& request, std::string* error) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::response<http::string_body> response;
  boost::system::error_code ec;
  auto failed = [&](std::string what) -> std::optional<HttpAnswer> {
    if (error != nullptr) *error = what + ": " + ec.message();
    return std::nullopt;
  };
  const tcp::endpoint target(asio::ip::make_address(request.host, ec), request.port);
  if (ec) return failed("bad host");
  auto& socket = stream.socket();
  socket.open(target.protocol(), ec);
  if (!request.source.empty() && !ec) {
    socket.bind(tcp::endpoint(asio::ip::make_address(request.source, ec), 0), ec);
  }
  if (ec) return failed("cannot bind the source address");
  stream.expires_after(WAIT);
  stream.connect(target, ec);
  if (ec) return failed("cannot connect");

  // 11 means HTTP/1.1; a method that Beast does not know is kept as the literal string on the next
  // line.
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target,
                                           11};
  if (message.method() == http::verb::unknown) message.method_string(request.method);
  message.set(http::field::host, request.host + ":" + std::to_string(request.port));
  // A Host among the headers stands in place of the address's.
  for (const auto& [name, value] : request.headers) {
    if (beast::iequals(name, "Host")) {
      message.set(http::field::host, value);
    } else {
      message.insert(name, value);
    }
  }
  message.body() = request.body;
  // Sets Content-Length from the body.
  message.prepare_payload();
  http::write(stream, message, ec);
  if (ec) return failed("cannot send the request");
  beast::flat_buffer buffer;
  http::read(stream, buffer, response, ec);
  if (ec) return failed("no answer");

  HttpAnswer answer;
  answer.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

std::optional<HttpAnswer> http_get(std::string target) {
  HttpRequest request;
  request.target = std::move(target);
  return qor::system_test::http(request);
}

std::optional<HttpAnswer> http_post_form(std::string target, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::move(target);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(body);
  return qor::system_test::http(request);
}

}  // namespace qor::system_test
