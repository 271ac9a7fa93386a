// The console's two tries of the devices on the line: a test label and a test mark.
#include "console/device_routes.h"

#include "console/label.h"
#include "console/printer.h"
#include "link/resend.h"
#include "net/run_time.h"
#include "store/store.h"

namespace qor::console {

Result<Response> test_mark(const Request&) {
  // A run time of this request's own, beside any of a contact end or a "Print".
  QOR_TRY(net::run_to_completion([] { return resend_last_chip(); }));
  return ok_text();
}

Result<Response> test_print(const Request&) {
  auto settings = current_settings();
  QOR_TRY(settings);
  const Settings& printer = settings->settings;
  // Bounded as every label, so a printer that never answers cannot hold a worker for long.
  QOR_TRY(send_label(printer.printer_host, printer.printer_port, TEST_LABEL));
  return ok_text();
}

}  // namespace qor::console
