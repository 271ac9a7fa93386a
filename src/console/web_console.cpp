#include "console/web_console.h"

#include "console/device_routes.h"
#include "console/pages.h"
#include "console/server.h"
#include "console/submit.h"
#include "platform/platform.h"
#include "store/store.h"

namespace qor::console {

// One line per route, in this order: home, home_js, test_mark, test_print, job_get, job_post,
// settings_get, settings_post. A path without its route answers 404. Those that print, send or
// store refuse other sites' pages.
std::vector<Route> console_routes() {
  return {
      {"home", "GET", "/", home},
      {"home_js", "GET", "/home.js", home_js},
      {"test_mark", "GET", "/test_mark", test_mark, CrossSite::refused},
      {"test_print", "GET", "/test_print", test_print, CrossSite::refused},
      {"job_get", "GET", "/job", job_get},
      {"job_post", "POST", "/job", JobFormHandler(job_post), CrossSite::refused},
      {"settings_get", "GET", "/settings", settings_get},
      {"settings_post", "POST", "/settings", settings_post, CrossSite::refused},
  };
}

void web_console() {
  if (auto tables = create_tables(); !tables) {
    platform::print_err(tables.message());
    return;
  }
  auto settings = load_server_settings(process_environment());
  if (!settings) {
    platform::print_err("console settings: " + settings.message());
    // Not std::exit: its static destructors would race the event link and the tray.
    platform::end_process(1);
  }
  // The server writes why it cannot start; the rest of the program goes on without it.
  auto server = Server::start(*settings, console_routes());
  if (!server) return;
  (*server)->wait();
}

}  // namespace qor::console
