#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace qor::platform {

Result<std::int64_t> utc_offset_at(std::int64_t unix_seconds) {
  // localtime_r need not look at TZ again; tzset makes a changed zone count at once.
  ::tzset();
  time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return os_error(errno);
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

}  // namespace qor::platform
