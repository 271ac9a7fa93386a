// The tray without a desktop: menu choices arrive as their labels, one a line, on standard input.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qor::platform {
namespace {

class StandInTray final : public Tray {
 public:
  explicit StandInTray(const int (&wake)[2]) : wake_read_(wake[0]), wake_write_(wake[1]) {
    reader_ = std::thread([this] { read_choices(); });
  }

  ~StandInTray() override {
    stop_reader();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  Status set_icon(const std::filesystem::path& icon_file) override {
    // Nothing to show it on; a file that is not an icon still fails as it would on a desktop.
    std::ifstream in(icon_file, std::ios::binary);
    char header[4] = {};
    if (!in.read(header, sizeof header)) return fail("cannot load the icon " + icon_file.string());
    if (header[0] != 0 || header[1] != 0 || header[2] != 1 || header[3] != 0) {
      return fail("not an icon file: " + icon_file.string());
    }
    return {};
  }

  Status add_item(std::string_view label, Action action) override {
    std::lock_guard guard(lock_);
    items_.push_back(Item{std::string(label), std::move(action)});
    return {};
  }

  Status add_separator() override {
    std::lock_guard guard(lock_);
    items_.push_back(Item{});
    return {};
  }

  Status run_loop() override {
    for (;;) {
      Action action;
      {
        std::unique_lock guard(lock_);
        chosen_.wait(guard, [&] { return quitting_ || !lines_.empty(); });
        if (quitting_) return {};
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        for (const Item& item : items_) {
          if (item.action && item.label == line) action = item.action;
        }
      }
      // Unknown lines choose nothing; the action runs without the lock, so choices keep
      // arriving meanwhile and wait their turn.
      if (!action) continue;
      QOR_TRY(action());
    }
  }

  Status quit() override {
    {
      std::lock_guard guard(lock_);
      quitting_ = true;
    }
    chosen_.notify_all();
    stop_reader();
    return {};
  }

 private:
  struct Item {
    std::string label;  // empty with no action for a separator
    Action action;
  };

  void stop_reader() {
    if (!reader_.joinable()) return;
    const char wake = 1;
    while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }

  void read_choices() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents != 0) return;
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of input chooses nothing more; the program goes on running.
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard guard(lock_);
          lines_.push_back(std::move(line));
        }
        chosen_.notify_all();
      }
    }
  }

  const int wake_read_;
  const int wake_write_;
  std::mutex lock_;
  std::condition_variable chosen_;
  std::vector<Item> items_;
  std::deque<std::string> lines_;
  bool quitting_ = false;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<Tray>> create_tray() {
  int wake[2];
  if (::pipe(wake) != 0) return os_error(errno);
  try {
    return std::unique_ptr<Tray>(std::make_unique<StandInTray>(wake));
  } catch (const std::system_error& error) {
    ::close(wake[0]);
    ::close(wake[1]);
    return os_error(error.code());
  }
}

}  // namespace qor::platform
