// The web-console thread and the console's route table.
#pragma once

#include <vector>

#include "console/http.h"

namespace qor::console {

// The routes of the console, in the order they are matched.
std::vector<Route> console_routes();

// The body of the web-console thread: creates the tables, reads the settings (an invalid one
// ends the process with status 1) and serves the routes until the process ends.
//
// Nothing ever joins this thread or the server's workers, so a handler may be at work while
// the process ends. The values handlers share (the sample job, the default settings, the last
// chip) are therefore never destroyed, and the process ends through platform::end_process
// (std::_Exit), never by returning from main or std::exit, whose static destructors would free
// them under a running handler.
void web_console();

}  // namespace qor::console
