// Starts qor.exe as the operator would and drives it through its tray window: waits for its
// start-up lines, chooses "Print" (nothing answers on the machine's port, so both failure
// reports show their boxes, which are found by caption and closed), then chooses "Quit" and
// expects the program to end with status 0. Prints what it checked; exits 1 on any failure.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The tray's window class and the menu positions of "Print" and "Quit".
constexpr wchar_t TRAY_WINDOW_CLASS[] = L"qor tray window";
constexpr WPARAM PRINT = 1;
constexpr WPARAM QUIT = 3;
constexpr auto BOUND = 60s;

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
  return result;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string result(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), n,
                        nullptr, nullptr);
  return result;
}

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The lines one of the program's outputs has written so far.
class Lines {
 public:
  explicit Lines(const char* name) : name_(name) {}

  void read_from(HANDLE pipe) {
    reader_ = std::thread([this, pipe] {
      std::string pending;
      char chunk[4096];
      DWORD n = 0;
      while (::ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        pending.append(chunk, n);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          std::printf("qor %s> %s\n", name_, line.c_str());
          std::fflush(stdout);
          std::lock_guard guard(lock_);
          lines_.push_back(std::move(line));
          changed_.notify_all();
        }
      }
    });
    // Helpers that wine starts may hold the pipe open after the program has ended.
    reader_.detach();
  }

  // The first line that starts with the prefix, waiting for it at most BOUND.
  std::string wait_for(const std::string& prefix) {
    std::unique_lock guard(lock_);
    std::string found;
    changed_.wait_for(guard, BOUND, [&] {
      for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<std::string> all() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  const char* name_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

HANDLE inheritable_pipe(HANDLE& read_end) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE write_end = nullptr;
  ::CreatePipe(&read_end, &write_end, &inherit, 0);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  return write_end;
}

HWND wait_for_window(const wchar_t* window_class, const wchar_t* caption) {
  auto until = std::chrono::steady_clock::now() + BOUND;
  while (std::chrono::steady_clock::now() < until) {
    if (HWND window = ::FindWindowW(window_class, caption)) return window;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

// Finds the box of a failure report by its caption, which is its line, and closes it.
void close_report_box(Lines& err, const std::string& tag) {
  std::string line = err.wait_for(tag);
  check(!line.empty(), "standard error shows a line starting \"" + tag + "\"");
  if (line.empty()) return;
  std::wstring caption = wide(line);
  HWND box = wait_for_window(nullptr, caption.c_str());
  check(box != nullptr, "a message box has the caption \"" + line + "\"");
  if (box == nullptr) return;
  // The box may show before its text is in: looked for again until the bound.
  wchar_t text[1024] = {};
  auto filled_by = std::chrono::steady_clock::now() + BOUND;
  for (;;) {
    text[0] = L'\0';
    HWND body = ::FindWindowExW(box, nullptr, L"Static", nullptr);
    while (body != nullptr && ::GetWindowTextW(body, text, 1024) == 0) {
      body = ::FindWindowExW(box, body, L"Static", nullptr);
    }
    if (narrow(text) == line || std::chrono::steady_clock::now() > filled_by) break;
    std::this_thread::sleep_for(50ms);
  }
  check(narrow(text) == line, "the box's text is its caption");
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  auto until = std::chrono::steady_clock::now() + BOUND;
  while (::IsWindow(box) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  check(!::IsWindow(box), "the box closes with OK");
}

std::string debug_path(const std::wstring& path) {
  std::string quoted = "\"";
  for (char c : narrow(path)) {
    if (c == '\\' || c == '"') quoted += c;
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_driver qor.exe\n");
    return 2;
  }
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring icon = std::wstring(temp) + L"busy.ico";
  // A first start: the program writes the icon itself.
  ::DeleteFileW(icon.c_str());

  HANDLE out_read = nullptr, err_read = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  startup.hStdInput = ::CreateFileW(L"NUL", GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  startup.hStdOutput = inheritable_pipe(out_read);
  startup.hStdError = inheritable_pipe(err_read);
  std::wstring command = wide(argv[1]);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::fprintf(stderr, "cannot start %s: error %lu\n", argv[1], ::GetLastError());
    return 1;
  }
  ::CloseHandle(startup.hStdOutput);
  ::CloseHandle(startup.hStdError);
  Lines out("out"), err("err");
  out.read_from(out_read);
  err.read_from(err_read);

  check(!out.wait_for("Waiting on message!").empty(),
        "standard output shows \"Waiting on message!\"");

  std::ifstream written(std::filesystem::path(icon), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()};
  check(bytes.size() > 6 && bytes.compare(0, 4, std::string("\0\0\1\0", 4)) == 0,
        "busy.ico in the temporary folder holds an icon file (" + std::to_string(bytes.size()) +
            " bytes)");

  wchar_t final_path[4096] = {};
  HANDLE file = ::CreateFileW(icon.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ::GetFinalPathNameByHandleW(file, final_path, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(file);
  const std::string fbs = "fbs: " + debug_path(final_path);
  check(fbs.rfind("fbs: \"\\\\\\\\?\\\\", 0) == 0, "the icon's final path has the \\\\?\\ form");
  std::vector<std::string> lines = out.all();
  std::size_t at_fbs = 0, at_waiting = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == fbs) at_fbs = i + 1;
    if (lines[i] == "Waiting on message!") at_waiting = i + 1;
  }
  check(at_fbs != 0 && at_fbs < at_waiting, "\"" + fbs + "\" comes before \"Waiting on message!\"");

  HWND tray = wait_for_window(TRAY_WINDOW_CLASS, nullptr);
  check(tray != nullptr, "the tray's window exists");
  if (tray != nullptr) {
    ::PostMessageW(tray, WM_COMMAND, PRINT, 0);
    check(!out.wait_for("Print ...").empty(), "\"Print\" chosen: \"Print ...\"");
    // The query fails first with its own tag, then the tray's report repeats it.
    close_report_box(err, "error(i4): ");
    close_report_box(err, "error(3): ");
    ::PostMessageW(tray, WM_COMMAND, QUIT, 0);
  }

  DWORD waited = ::WaitForSingleObject(process.hProcess, 60'000);
  check(waited == WAIT_OBJECT_0, "the program ends after \"Quit\"");
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  check(status == 0, "its exit status is 0 (it is " + std::to_string(status) + ")");
  check(!out.wait_for("exiting.").empty(), "the event link has printed \"exiting.\"");

  std::printf("%d failed\n", failures);
  std::fflush(stdout);
  // The readers may still wait on pipes that wine's helpers hold open.
  ::ExitProcess(failures == 0 ? 0 : 1);
}
