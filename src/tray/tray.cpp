#include "tray/tray.h"

#include <string>

#include "net/run_time.h"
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

Status tray_print(MachineAddress machine) {
  platform::print_out("Print ...");
  // A fresh run time for this choice; further choices wait until it is done.
  auto opened = net::run_to_completion([&machine] { return open_current_job(machine); });
  if (!opened) report_failure("error(3): " + opened.message());
  return {};
}

Status fill_menu(platform::Tray& tray) {
  QOR_TRY(tray.add_item("Home", tray_home));
  QOR_TRY(tray.add_item("Print", [] { return tray_print(); }));
  QOR_TRY(tray.add_separator());
  // "Quit" ends the loop once this action has returned.
  return tray.add_item("Quit", [&tray] {
    static_cast<void>(tray.quit());
    return Status{};
  });
}

}  // namespace qor::tray
