// The notification-area entry: a hidden window of its own, whose message loop runs on a thread
// of its own, hands the chosen menu entries to the loop on the calling thread.
#include <windows.h>
// windows.h first: the headers below need its types.
#include <shellapi.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace qor::platform {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"qor tray window";
constexpr UINT ENTRY_ID = 1;
// The shell reports the mouse over the entry with this message.
constexpr UINT ENTRY_EVENT = WM_APP + 1;
constexpr int ICON_SIZE = 64;

class WindowsTray final : public Tray {
 public:
  WindowsTray() : menu_(::CreatePopupMenu()) {}

  ~WindowsTray() override {
    static_cast<void>(quit());
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    if (menu_ != nullptr) ::DestroyMenu(menu_);
  }

  // Starts the window thread and waits until its window and entry exist, or have failed.
  Status start() {
    if (menu_ == nullptr) return os_error(last_os_error());
    std::promise<Status> started;
    auto result = started.get_future();
    try {
      thread_ = std::thread([this, &started] { serve(started); });
    } catch (const std::system_error& error) {
      return fail(std::string("the tray's thread failed to start: ") + error.what());
    }
    Status status = result.get();
    if (!status) thread_.join();
    return status;
  }

  Status set_icon(const std::filesystem::path& icon_file) override {
    auto icon = static_cast<HICON>(::LoadImageW(nullptr, icon_file.c_str(), IMAGE_ICON, ICON_SIZE,
                                                ICON_SIZE, LR_LOADFROMFILE));
    if (icon == nullptr) return os_error(last_os_error());
    NOTIFYICONDATAW entry = entry_data();
    entry.uFlags = NIF_ICON;
    entry.hIcon = icon;
    if (!::Shell_NotifyIconW(NIM_MODIFY, &entry)) {
      int error = last_os_error();
      ::DestroyIcon(icon);
      return error != 0 ? os_error(error) : fail("the notification area refused the icon");
    }
    std::lock_guard guard(lock_);
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    icon_ = icon;
    return {};
  }

  Status add_item(std::string_view label, Action action) override {
    std::lock_guard guard(lock_);
    std::wstring text = windows::wide(label);
    // Each entry's command is its position in the menu, counted from 0.
    if (!::AppendMenuW(menu_, MF_STRING, actions_.size(), text.c_str())) {
      return os_error(last_os_error());
    }
    actions_.push_back(std::move(action));
    return {};
  }

  Status add_separator() override {
    std::lock_guard guard(lock_);
    if (!::AppendMenuW(menu_, MF_SEPARATOR, actions_.size(), nullptr)) {
      return os_error(last_os_error());
    }
    actions_.push_back(nullptr);
    return {};
  }

  Status run_loop() override {
    for (;;) {
      Action action;
      {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return quit_ || !chosen_.empty(); });
        if (quit_) return {};
        action = actions_[chosen_.front()];
        chosen_.pop_front();
      }
      // Run without the lock: the window thread keeps taking choices meanwhile.
      QOR_TRY(action());
    }
  }

  Status quit() override {
    if (thread_.joinable()) {
      if (HWND window = window_) ::PostMessageW(window, WM_CLOSE, 0, 0);
      thread_.join();
    }
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    return {};
  }

 private:
  NOTIFYICONDATAW entry_data() const {
    NOTIFYICONDATAW entry{};
    entry.cbSize = sizeof entry;
    entry.hWnd = window_;
    entry.uID = ENTRY_ID;
    return entry;
  }

  // The window thread: its window, the entry, then the message loop until the window closes.
  void serve(std::promise<Status>& started) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowsTray::window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = WINDOW_CLASS;
    // A class left registered by an earlier tray of this process is used as it is.
    if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      started.set_value(os_error(last_os_error()));
      return;
    }
    HWND window = ::CreateWindowExW(0, WINDOW_CLASS, L"qor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, window_class.hInstance, this);
    if (window == nullptr) {
      started.set_value(os_error(last_os_error()));
      return;
    }
    window_ = window;
    NOTIFYICONDATAW entry = entry_data();
    entry.uFlags = NIF_MESSAGE;
    entry.uCallbackMessage = ENTRY_EVENT;
    if (!::Shell_NotifyIconW(NIM_ADD, &entry)) {
      int error = last_os_error();
      ::DestroyWindow(window);
      window_ = nullptr;
      started.set_value(error != 0 ? os_error(error)
                                   : fail("the notification area refused the entry"));
      return;
    }
    started.set_value(Status{});

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case ENTRY_EVENT:
        if (LOWORD(lparam) == WM_LBUTTONUP || LOWORD(lparam) == WM_RBUTTONUP) show_menu(window);
        return 0;
      case WM_COMMAND:
        if (HIWORD(wparam) == 0) choose(LOWORD(wparam));
        return 0;
      case WM_CLOSE: {
        // The entry goes with the window: the shell cannot reach it once the thread has ended.
        NOTIFYICONDATAW entry = entry_data();
        ::Shell_NotifyIconW(NIM_DELETE, &entry);
        ::DestroyWindow(window);
        return 0;
      }
      case WM_DESTROY:
        window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void show_menu(HWND window) {
    POINT cursor{};
    ::GetCursorPos(&cursor);
    // Without the foreground the menu would not close when the operator clicks elsewhere.
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
  }

  void choose(std::size_t position) {
    {
      std::lock_guard guard(lock_);
      if (position >= actions_.size() || !actions_[position]) return;
      chosen_.push_back(position);
    }
    changed_.notify_all();
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* created = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(created->lpCreateParams));
    }
    auto* tray = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (tray == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return tray->handle(window, message, wparam, lparam);
  }

  const HMENU menu_;
  std::atomic<HWND> window_ = nullptr;
  HICON icon_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Action> actions_;  // by position; none for a separator
  std::deque<std::size_t> chosen_;
  bool quit_ = false;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray() {
  auto tray = std::make_unique<WindowsTray>();
  QOR_TRY(tray->start());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace qor::platform
