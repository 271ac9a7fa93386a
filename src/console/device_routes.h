// The routes that try the devices on the line: a test label and a test mark.
#pragma once

#include "base/result.h"
#include "console/http.h"

namespace qor::console {

// GET "/test_mark": the last chip sent to the laser server again, on a run time of its own.
Result<Response> test_mark(const Request& request);
// GET "/test_print": the fixed test label at the current settings' printer.
Result<Response> test_print(const Request& request);

}  // namespace qor::console
