#include <time.h>

#include <string>

#include "platform/platform.h"

namespace qor::platform {

Result<std::int64_t> utc_offset_at(std::int64_t unix_seconds) {
  // The zone is read again so that a changed TZ or system zone counts at once.
  ::_tzset();
  __time64_t t = static_cast<__time64_t>(unix_seconds);
  tm local{};
  if (int code = ::_localtime64_s(&local, &t); code != 0) {
    return fail("the instant has no local time (error " + std::to_string(code) + ")");
  }
  // The local wall-clock time read back as UTC differs from the instant by the offset.
  __time64_t as_utc = ::_mkgmtime64(&local);
  if (as_utc == -1) return fail("the local time of the instant cannot be read back");
  return static_cast<std::int64_t>(as_utc - t);
}

}  // namespace qor::platform
