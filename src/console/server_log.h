// The console server's own log lines: warnings and errors with a level prefix, on standard output.
#pragma once

#include <string>
#include <string_view>

#include "console/server_settings.h"

namespace qor::console {

class Log {
 public:
  explicit Log(LogLevel level) : level_(level) {}
  void info(std::string_view text) const { write(LogLevel::normal, "console: ", text); }
  void warning(std::string_view text) const { write(LogLevel::normal, "console warning: ", text); }
  void error(std::string_view text) const { write(LogLevel::critical, "console error: ", text); }

 private:
  void write(LogLevel least, std::string_view prefix, std::string_view text) const;
  LogLevel level_;
};

// The level as console.toml writes it.
std::string level_text(LogLevel level);

}  // namespace qor::console
