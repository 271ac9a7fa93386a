// What the program needs of the operating system. posix/ and windows/ implement it; nothing
// above this folder includes a system header.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace qor::platform {

// Console output. Each call writes the line and one line break in a single write, so lines of
// different threads never interleave and each is visible at once, even on a pipe.
void print_out(std::string_view line);
void print_err(std::string_view line);

// The last error code of the calling thread (errno, GetLastError).
int last_os_error();
// The system's message for the code without trailing line breaks, then the code in decimal.
std::string os_error_text(int code);
inline Error os_error(int code) {
  return Error{os_error_text(code)};
}
// The same for an error code of the standard library, read by its category: the standard
// library reports some system failures as errno values (the generic category) on every system.
std::string os_error_text(const std::error_code& code);
inline Error os_error(const std::error_code& code) {
  return Error{os_error_text(code)};
}

// Ends the process with the status once buffered output is written, without static destructors:
// threads that are never waited for may still use what those would free.
[[noreturn]] inline void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The current user's profile folder.
Result<std::filesystem::path> profile_dir();
// The folder the system names for temporary files.
Result<std::filesystem::path> temp_dir();
// The canonical full path of an existing file (on Windows the extended-length form).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// A path as UTF-8 text; fails when the path is not valid text.
Result<std::string> path_text(const std::filesystem::path& path);
// A UTF-8 text as a path.
std::filesystem::path text_path(std::string_view utf8);

// Creates an empty file only when nothing stands at the path yet, in one step, so that two
// writers never get the same file. Gives false when the path is taken.
Result<bool> create_new_file(const std::filesystem::path& path);

// The local time zone's offset from UTC in seconds, as in force at the instant (seconds since
// 1970-01-01 UTC). The zone is read afresh on every call.
Result<std::int64_t> utc_offset_at(std::int64_t unix_seconds);

// The names this computer goes by on the network, as the system gives them: on Windows its DNS
// host name and its fully qualified DNS name; here the host name and, when that carries a
// domain, its first label. Each name once, the first the system's own.
Result<std::vector<std::string>> host_names();

// SHA-1 digest of the bytes.
std::array<std::uint8_t, 20> sha1(std::string_view bytes);

// Desktop operations; tests link a recording implementation of these in place of the real one.

// A modal box with an OK button, caption and text the same. Gives the button that closed it.
Result<int> show_message(std::string_view text);
// Opens the address in the default browser.
Status open_url(std::string_view url);

// The notification-area entry and its popup menu.
class Tray {
 public:
  using Action = std::function<Status()>;

  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Dropping the tray removes its entry.
  virtual ~Tray() = default;

  // Loads the icon file at 64 x 64 pixels as the entry's picture.
  virtual Status set_icon(const std::filesystem::path& icon_file) = 0;
  // Appends an item; its action runs on the thread that runs the loop each time it is chosen.
  virtual Status add_item(std::string_view label, Action action) = 0;
  virtual Status add_separator() = 0;
  // Runs chosen actions one at a time, in the order chosen, until the tray has quit. An action
  // that fails ends the loop with its error.
  virtual Status run_loop() = 0;
  // Ends the facility's own thread and waits for it; the loop then returns success.
  virtual Status quit() = 0;
};

// Creates the entry (no picture yet) and an empty menu, served by a thread of its own.
Result<std::unique_ptr<Tray>> create_tray();

}  // namespace qor::platform
