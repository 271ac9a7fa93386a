// Start-up, the tray loop and shutdown.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "console/web_console.h"
#include "link/event_link.h"
#include "platform/platform.h"
#include "tray/tray.h"

namespace {

using namespace qor;

constexpr int START_FAILED = 1;

// A failed start-up leaves `running` set; the threads end with the process.
[[noreturn]] void start_failed(std::thread& event_link) {
  event_link.detach();
  platform::end_process(START_FAILED);
}

// Text in quotes, each backslash and quote written twice.
std::string quoted_with_doubled_escapes(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += c;
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Creates the file without truncating it, so a file that appeared meanwhile is not cut short.
Status write_icon(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) {
    out.clear();
    out.open(path, std::ios::binary | std::ios::app);
  }
  if (!out) {
    return fail("cannot create " + path.string() + ": " +
                platform::os_error_text(platform::last_os_error()));
  }
  out.write(reinterpret_cast<const char*>(tray::ICON_BYTES.data()),
            static_cast<std::streamsize>(tray::ICON_BYTES.size()));
  out.close();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// What start-up does once the tray exists, up to the end of the tray loop.
Status show_tray(platform::Tray& tray) {
  auto temp = platform::temp_dir();
  if (!temp) return fail("no temporary folder: " + temp.message());
  const std::filesystem::path icon = *temp / "busy.ico";
  // A file already there is left as it is, whatever it holds.
  std::error_code missing;
  static_cast<void>(std::filesystem::status(icon, missing));
  if (missing) QOR_TRY(write_icon(icon));

  auto canonical = platform::canonical_path(icon);
  if (!canonical)
    return fail("no canonical path for " + icon.string() + ": " + canonical.message());
  auto icon_text = platform::path_text(*canonical);
  platform::print_out("fbs: " +
                      quoted_with_doubled_escapes(icon_text ? *icon_text : canonical->string()));
  if (!icon_text) return fail("the icon path is not valid text: " + icon_text.message());
  // Without a picture the entry and its menu still work.
  static_cast<void>(tray.set_icon(platform::text_path(*icon_text)));

  QOR_TRY(tray::fill_menu(tray));
  platform::print_out("Waiting on message!");
  return tray.run_loop();
}

}  // namespace

int main() {
  auto running = std::make_shared<std::atomic<bool>>(true);

  // The event-link thread holds its own reference to `running`; shutdown waits for it.
  std::thread event_link;
  try {
    event_link = std::thread([running] { event_link_supervisor(*running); });
  } catch (const std::system_error& error) {
    platform::print_err("the event-link thread failed to start: " +
                        quoted_with_doubled_escapes(error.what()));
    return START_FAILED;
  }

  try {
    // Never waited for: it serves until the process ends.
    std::thread(console::web_console).detach();
  } catch (const std::system_error& error) {
    platform::print_err("the web-console thread failed to start: " +
                        quoted_with_doubled_escapes(error.what()));
    start_failed(event_link);
  }

  auto created = platform::create_tray();
  if (!created) {
    platform::print_err("Can't create window!");
    start_failed(event_link);
  }
  std::unique_ptr<platform::Tray> tray = std::move(created.value());
  if (auto shown = show_tray(*tray); !shown) {
    tray.reset();  // its entry leaves the notification area first
    platform::print_err("start-up met an error: " + quoted_with_doubled_escapes(shown.message()));
    start_failed(event_link);
  }

  tray.reset();
  // Closes the open connection to the control software once a contact end under way is done.
  stop_event_link(*running);
  event_link.join();
  // Not a return: static destructors would run while console handlers may still be at work.
  platform::end_process(0);
}
