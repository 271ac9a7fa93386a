// The line a run of the link prints first, once it is on the thread that runs it.
#pragma once

#include <string_view>

namespace qor {

inline constexpr std::string_view RUN_STARTED = "now running on a worker thread";

}  // namespace qor
