#include "store/files.h"

#include <fstream>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace qor {

Result<std::filesystem::path> data_dir() {
  auto profile = platform::profile_dir();
  QOR_TRY(profile);
  const std::filesystem::path dir = *profile / "qor";
  // In this order, and the first failure ends it: later folders are not tried.
  for (const auto& folder : {dir, dir / "tesk", dir / "json"}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder made meanwhile by another thread is no failure; a file in its place is.
    if (ec) return platform::os_error(ec);
  }
  return dir;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filebuf file;
  if (file.open(path, std::ios::out | std::ios::trunc | std::ios::binary) == nullptr) {
    return platform::os_error(platform::last_os_error());
  }
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::streamsize written = file.sputn(data, static_cast<std::streamsize>(left));
    if (written <= 0) {
      const int code = platform::last_os_error();
      file.close();
      return platform::os_error(code);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // Buffered bytes reach the file only here, so a failed close is a failed write.
  if (file.close() == nullptr) return platform::os_error(platform::last_os_error());
  return {};
}

Result<int> show_message(std::string_view text) {
  return platform::show_message(text);
}

void report_failure(std::string_view text) {
  platform::print_err(text);
  // Without a desktop the box cannot be shown; the line above then stands alone.
  (void)show_message(text);
}

}  // namespace qor
