// The web-console thread and the console's route table.
#pragma once

#include <vector>

#include "console/http.h"

namespace qor::console {

// The routes of the console, in the order they are matched.
std::vector<Route> console_routes();

// The body of the web-console thread: creates the tables, reads the settings (an invalid one
// ends the process with status 1) and serves the routes until the process ends.
void web_console();

}  // namespace qor::console
