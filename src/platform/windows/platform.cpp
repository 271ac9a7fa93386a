#include "platform/platform.h"

#include <windows.h>
// windows.h first: the headers below need its types.
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/text.h"

namespace qor::platform {
namespace {

using windows::narrow;
using windows::wide;

void write_line(DWORD which, std::string_view line) {
  // Lines are UTF-8; a console shows them as such once its output code page says so.
  static const bool utf8_console = ::SetConsoleOutputCP(CP_UTF8) != 0;
  (void)utf8_console;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left);
    // Console output that cannot be written is dropped.
    if (!::WriteFile(out, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

std::string with_code(std::string message, int code) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty()) message = "unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
};

struct TaskMemory {
  PWSTR text = nullptr;
  ~TaskMemory() { ::CoTaskMemFree(text); }
};

struct HashAlgorithm {
  BCRYPT_ALG_HANDLE value = nullptr;
  ~HashAlgorithm() {
    if (value != nullptr) ::BCryptCloseAlgorithmProvider(value, 0);
  }
};

}  // namespace

void print_out(std::string_view line) {
  write_line(STD_OUTPUT_HANDLE, line);
}
void print_err(std::string_view line) {
  write_line(STD_ERROR_HANDLE, line);
}

int last_os_error() {
  return static_cast<int>(::GetLastError());
}

std::string os_error_text(int code) {
  PWSTR buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<PWSTR>(&buffer), 0, nullptr);
  std::wstring message;
  if (length != 0 && buffer != nullptr) message.assign(buffer, length);
  ::LocalFree(buffer);
  auto text = narrow(message);
  return with_code(text.ok() ? *text : std::string(), code);
}

std::string os_error_text(const std::error_code& code) {
  // Windows codes go through the system's table above. The C runtime's errno values, which the
  // standard library reports in the generic category, would name an unrelated Windows code there.
  if (code.category() == std::system_category()) return os_error_text(code.value());
  return with_code(code.message(), code.value());
}

Result<std::filesystem::path> profile_dir() {
  TaskMemory folder;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder.text);
  if (FAILED(hr)) {
    return fail("the profile folder could not be found: " + os_error_text(static_cast<int>(hr)));
  }
  return std::filesystem::path(folder.text);
}

Result<std::filesystem::path> temp_dir() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return os_error(last_os_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);  // too small: length is the size needed
  }
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // Backup semantics let a folder be opened as well as a file; no access beyond attributes.
  Handle file{::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) return os_error(last_os_error());
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD length =
        ::GetFinalPathNameByHandleW(file.value, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return os_error(last_os_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(length);  // too small: length is the size needed, its zero included
  }
}

Result<std::string> path_text(const std::filesystem::path& path) {
  auto text = narrow(path.native());
  if (!text.ok()) return fail("path is not valid UTF-16");
  return text;
}

std::filesystem::path text_path(std::string_view utf8) {
  return std::filesystem::path(wide(utf8));
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
  std::array<std::uint8_t, 20> digest{};
  HashAlgorithm algorithm;
  // Both calls only fail when the system lacks SHA-1, which every supported Windows has.
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm.value, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    return digest;
  }
  std::vector<UCHAR> input(bytes.begin(), bytes.end());
  ::BCryptHash(algorithm.value, nullptr, 0, input.data(), static_cast<ULONG>(input.size()),
               digest.data(), static_cast<ULONG>(digest.size()));
  return digest;
}

}  // namespace qor::platform
