// The console server's own settings: defaults, then console.toml, then QOR_CONSOLE_* variables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qor::console {

enum class LogLevel { off, critical, normal, debug };

// The server's own settings; the defaults hold unless console.toml or QOR_CONSOLE_* change them.
struct ServerSettings {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8000;
  unsigned workers = 0;  // 0: `default_workers()`
  std::chrono::seconds keep_alive{5};
  std::chrono::seconds timeout{5};  // for reading a request and for writing its answer
  std::size_t form_limit = 32 * 1024;
  LogLevel log_level = LogLevel::normal;
  // Names besides this computer's own by which the console is reached, for the routes that
  // store, print or send.
  std::vector<std::string> hosts;
  // Where the settings came from, for the start-up lines.
  std::string source = "defaults";
};

// The workers when the settings name none: twice the logical processors, as handlers block.
unsigned default_workers();

// An environment variable's value, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// Reads the file named by QOR_CONSOLE_CONFIG (else console.toml in the working folder), then the
// QOR_CONSOLE_* variables over it. Fails with which setting is wrong and why.
Result<ServerSettings> load_server_settings(const Environment& environment);

}  // namespace qor::console
