/*
 * Writes a log line, its prefix first, to standard output only when the log's level is at least
 * the level the line asks for, and names each level as the settings file spells it.
 */
#include "console/server_log.h"

#include "platform/platform.h"

namespace qor::console {

void Log::write(LogLevel least, std::string_view prefix, std::string_view text) const {
  if (level_ < least) return;
  std::string line(prefix);
  line += text;
  platform::print_out(line);
}

std::string level_text(LogLevel level) {
  switch (level) {
    case LogLevel::off:
      return "off";
    case LogLevel::critical:
      return "critical";
    case LogLevel::normal:
      return "normal";
    case LogLevel::debug:
      return "debug";
  }
  // A value outside the four named levels is named "normal".
  return "normal";
}

}  // namespace qor::console
