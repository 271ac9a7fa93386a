// Captures what the program writes on standard output and standard error while it lives, so
// tests can wait for and read its lines. When the test has failed, what was captured is passed
// on to the real outputs at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::testing {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::string out() const;
  std::string err() const;
  // The lines of each output so far (a last line without its line break included).
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // How many lines of the output begin with the text.
  std::size_t out_count(std::string_view prefix) const;
  std::size_t err_count(std::string_view prefix) const;
  // Waits (at most `bound`) until `count` lines of the output begin with the text.
  bool wait_out(std::string_view prefix, std::size_t count = 1,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  bool wait_err(std::string_view prefix, std::size_t count = 1,
                std::chrono::milliseconds bound = std::chrono::seconds(5)) const;

 private:
  struct Stream {
    int fd = -1;        // the descriptor being captured (1 or 2)
    int saved = -1;     // where it pointed before
    int read_end = -1;  // our end of the pipe
    std::string text;
    std::thread reader;
  };
  void begin(Stream& stream, int fd);
  void end(Stream& stream);
  bool wait(const Stream& stream, std::string_view prefix, std::size_t count,
            std::chrono::milliseconds bound) const;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

}  // namespace qor::testing
