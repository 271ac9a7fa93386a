/*
 * Supplies the POSIX side of the platform layer: console lines ended with a newline, errno turned
 * into message text with its number, the profile and temporary folders, canonical paths, and UTF-8
 * checks between paths and text. No state is kept. last_os_error only reads errno, so it must be
 * called directly after the failing call.
 */
#include "platform/platform.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace qor::platform {
namespace {

void write_line(int fd, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  const char* data = whole.data();
  std::size_t left = whole.size();
  // write may take fewer bytes than asked, so the loop carries on from where it stopped until the
  // line and its newline are all written.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // console output that cannot be written is dropped
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string with_code(std::string message, int code) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace

void print_out(std::string_view line) {
  write_line(STDOUT_FILENO, line);
}
void print_err(std::string_view line) {
  write_line(STDERR_FILENO, line);
}

int last_os_error() {
  return errno;
}

std::string os_error_text(int code) {
  return with_code(std::system_category().message(code), code);
}

std::string os_error_text(const std::error_code& code) {
  // Both categories hold errno values here.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return with_code(code.message(), code.value());
}

Result<std::filesystem::path> profile_dir() {
  // An unset or empty HOME falls through to the user's password entry.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // If the entry's strings need more than the 16 KiB buffer, the call fails and the function
  // reports failure below.
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("the profile folder could not be found: neither HOME nor the user's entry names it");
}

Result<std::filesystem::path> temp_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return os_error(ec);
  return dir;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // With a null buffer, realpath allocates the result, which is freed here once it has been copied
  // into the path.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_error(errno);
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

Result<std::string> path_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Paths are plain bytes here; they count as text only when they are valid UTF-8.
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 110xxxxx means 2 bytes, 1110xxxx 3 and 11110xxx 4,
    // while a stray 10xxxxxx gets 0 and fails. For example, 0xC3 >> 5 is 0x6, so 2.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > bytes.size()) return fail("path is not valid UTF-8");
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
        return fail("path is not valid UTF-8");
      }
    }
    i += len;
  }
  return bytes;
}

std::filesystem::path text_path(std::string_view utf8) {
  // The UTF-8 bytes become the path's bytes unchanged, with no check.
  return std::filesystem::path(std::string(utf8));
}

}  // namespace qor::platform
