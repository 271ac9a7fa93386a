// GET "/settings": the settings form; POST "/settings": a new current settings row.
#include "console/html.h"
#include "console/http.h"
#include "console/pages.h"
#include "store/store.h"

namespace qor::console {

std::string settings_page(const Settings& settings) {
  std::string page;
  page.reserve(1536);
  page += "<h1>settings</h1><form action=\"/settings\" method=\"post\">";
  append_form_row(page, "printer_host", "printer_host", settings.printer_host);
  append_form_row(page, "printer_port", "printer_port", settings.printer_port);
  append_form_row(page, "laser_host", "laser_host", settings.laser_host);
  append_form_row(page, "laser_port", "laser_port", settings.laser_port);
  append_form_row(page, "machine", "machine", settings.machine.value_or(""));
  page += "<input type=\"submit\" value=\"Submit\"></form><p><a href=\"/\">Home</a></p>";
  return page;
}

Result<Response> settings_get(const Request&) {
  auto current = current_settings();
  QOR_TRY(current);
  return html_page(settings_page(current->settings));
}

Result<Response> settings_post(const Request&, const ClientIp& client, Settings settings) {
  // Only an exactly empty field means no machine; blanks are a name as sent.
  if (settings.machine && settings.machine->empty()) settings.machine.reset();
  QOR_TRY(insert_settings(client.ip, settings));
  return see_other_home();
}

}  // namespace qor::console
