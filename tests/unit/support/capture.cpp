/*
 * Captures a test's stdout and stderr at the descriptor level, so output from C stdio, C++ streams
 * and raw writes all land in the capture. Construction points descriptors 1 and 2 at pipes drained
 * by reader threads into per-stream text guarded by one lock. Destruction points them back, waits
 * for the readers and echoes the captured text only if the test has failed. Accessors copy the
 * text under the lock, and wait blocks until enough lines begin with a prefix or the time bound
 * passes.
 */
#include "support/capture.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// The C run time's descriptors 1 and 2 stand for the standard handles there too.
#define pipe(ends) _pipe(ends, 64 * 1024, _O_BINARY)
#define STDOUT_FILENO 1
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <cstdio>

namespace qor::testing {
namespace {

// A trailing newline adds no empty last line, e.g. "a\n\nb\n" gives "a", "", "b"; empty text gives
// no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t count_prefix(const std::string& text, std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& line : split_lines(text)) {
    if (std::string_view(line).substr(0, prefix.size()) == prefix) ++count;
  }
  return count;
}

// Repeats partial writes until all bytes are out; an error or zero-byte write stops it silently.
void write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    auto n = ::write(fd, data, static_cast<unsigned>(left));
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

CapturedOutput::CapturedOutput() {
  // Flushing first sends earlier buffered output to the real streams, not the pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  begin(out_, STDOUT_FILENO);
  begin(err_, STDERR_FILENO);
}

CapturedOutput::~CapturedOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Both streams end before their text is used, so every reader has appended its last chunk.
  end(out_);
  end(err_);
  if (::testing::Test::HasFailure()) {
    write_all(STDOUT_FILENO, out_.text);
    write_all(STDERR_FILENO, err_.text);
  }
}

void CapturedOutput::begin(Stream& stream, int fd) {
  int ends[2];
  // If no pipe can be made, the descriptor is left as it was.
  if (::pipe(ends) != 0) return;
  stream.fd = fd;
  stream.saved = ::dup(fd);
  stream.read_end = ends[0];
  ::dup2(ends[1], fd);
  ::close(ends[1]);
  // Each chunk is appended under the lock and waiters are woken; read returns 0 once the last
  // write end closes.
  stream.reader = std::thread([this, &stream] {
    char chunk[4096];
    for (;;) {
      auto n = ::read(stream.read_end, chunk, sizeof chunk);
      if (n <= 0) return;
      std::lock_guard guard(lock_);
      stream.text.append(chunk, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  });
}

void CapturedOutput::end(Stream& stream) {
  if (stream.saved < 0) return;
  // Pointing the descriptor back closes the pipe's last writing end, which ends the reader.
  ::dup2(stream.saved, stream.fd);
  ::close(stream.saved);
  stream.reader.join();
  ::close(stream.read_end);
  stream.saved = -1;
}

std::string CapturedOutput::out() const {
  std::lock_guard guard(lock_);
  return out_.text;
}
std::string CapturedOutput::err() const {
  std::lock_guard guard(lock_);
  return err_.text;
}
std::vector<std::string> CapturedOutput::out_lines() const {
  return split_lines(out());
}
std::vector<std::string> CapturedOutput::err_lines() const {
  return split_lines(err());
}
std::size_t CapturedOutput::out_count(std::string_view prefix) const {
  return count_prefix(out(), prefix);
}
std::size_t CapturedOutput::err_count(std::string_view prefix) const {
  return count_prefix(err(), prefix);
}

bool CapturedOutput::wait(const Stream& stream, std::string_view prefix, std::size_t count,
                          std::chrono::milliseconds bound) const {
  std::unique_lock guard(lock_);
  // The predicate runs under the lock on each wake-up; the result is false if the bound passes
  // first.
  return changed_.wait_for(guard, bound,
                           [&] { return count_prefix(stream.text, prefix) >= count; });
}
bool CapturedOutput::wait_out(std::string_view prefix, std::size_t count,
                              std::chrono::milliseconds bound) const {
  return wait(out_, prefix, count, bound);
}
bool CapturedOutput::wait_err(std::string_view prefix, std::size_t count,
                              std::chrono::milliseconds bound) const {
  return wait(err_, prefix, count, bound);
}

}  // namespace qor::testing
