/*
 * Stands in for the platform's show_message, open_url and create_tray, recording each call into
 * one process-wide, mutex-guarded state. Tests read that state back and steer the results through
 * the testing functions.
 */
#include "support/recording.h"

#include <mutex>

#include "platform/platform.h"

namespace qor::testing {
namespace {

struct Desktop {
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<std::string> urls;
  bool box_available = true;
  std::string url_failure;
};

Desktop& desktop() {
  // Built on first use and shared by every test until reset_desktop clears it.
  static Desktop d;
  return d;
}

}  // namespace

std::vector<std::string> shown_messages() {
  std::lock_guard guard(desktop().lock);
  return desktop().messages;
}

std::vector<std::string> opened_urls() {
  std::lock_guard guard(desktop().lock);
  return desktop().urls;
}

void set_message_box_available(bool available) {
  std::lock_guard guard(desktop().lock);
  desktop().box_available = available;
}

void set_open_url_failure(std::string text) {
  std::lock_guard guard(desktop().lock);
  desktop().url_failure = std::move(text);
}

void reset_desktop() {
  std::lock_guard guard(desktop().lock);
  desktop().messages.clear();
  desktop().urls.clear();
  desktop().box_available = true;
  desktop().url_failure.clear();
}

}  // namespace qor::testing

namespace qor::platform {

Result<int> show_message(std::string_view text) {
  auto& d = testing::desktop();
  std::lock_guard guard(d.lock);
  d.messages.emplace_back(text);
  // The text is recorded even when the box then fails.
  if (!d.box_available) return fail("no desktop to show a message box on");
  return 1;
}

Status open_url(std::string_view url) {
  auto& d = testing::desktop();
  std::lock_guard guard(d.lock);
  d.urls.emplace_back(url);
  // The address is recorded before the configured failure is returned.
  if (!d.url_failure.empty()) return fail(d.url_failure);
  return {};
}

// Always fails, whatever the settings.
Result<std::unique_ptr<Tray>> create_tray() { return fail("no tray in unit tests"); }

}  // namespace qor::platform
