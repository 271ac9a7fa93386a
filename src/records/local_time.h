// Local wall-clock time: an instant shifted by the offset from UTC in force at that instant (the
// zone read afresh each time), and the control software's time texts turned into local ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qor {

// A date and a time of day, without zone.
struct DateTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// The local time at the instant, given in seconds since 1970-01-01 UTC.
Result<DateTime> local_time_at(std::int64_t unix_seconds);
// The local time now, to the second.
Result<DateTime> local_time_now();

// A control-software time ("2021-05-14 01:20:00" or "20210514T012000", read as UTC) shifted by
// the local offset in force at that instant, written "%Y-%m-%d %H:%M:%S".
Result<std::string> local_time_text(std::string_view text);

}  // namespace qor
