// The data folder, whole-file writes and the failure report.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace qor {

// The profile folder + "qor", with "tesk" and "json" inside, made afresh on every call.
Result<std::filesystem::path> data_dir();
// Creates or truncates the file and writes all the bytes.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// A modal box, caption and text the same; gives the button that closed it.
Result<int> show_message(std::string_view text);
// The line on standard error, then the same text in a box; a box that cannot be shown is dropped.
void report_failure(std::string_view text);

}  // namespace qor
