// GET "/settings": the settings form; POST "/settings": a new current settings row.
#include "console/html.h"
#include "console/pages.h"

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

}  // namespace qor::console
