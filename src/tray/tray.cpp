#include "tray/tray.h"

#include <string>

#include "store/files.h"

namespace qor::tray {

Status tray_home() {
  platform::print_out("Home ...");
  const std::string url =
      "http://" + std::string(CONSOLE_HOST) + ":" + std::to_string(CONSOLE_PORT) + "/";
  if (auto opened = platform::open_url(url); !opened) {
    report_failure("error(2): " + opened.message());
  }
  return {};
}

Status tray_print() {
  platform::print_out("Print ...");
  return {};
}

Status fill_menu(platform::Tray& tray) {
  QOR_TRY(tray.add_item("Home", tray_home));
  QOR_TRY(tray.add_item("Print", tray_print));
  QOR_TRY(tray.add_separator());
  // "Quit" ends the loop once this action has returned.
  return tray.add_item("Quit", [&tray] {
    static_cast<void>(tray.quit());
    return Status{};
  });
}

}  // namespace qor::tray
