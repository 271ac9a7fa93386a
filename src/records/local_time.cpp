/*
 * Converts between calendar date-times and seconds since 1970-01-01 UTC with the proleptic
 * Gregorian calendar of std::chrono, and reads the two fixed date forms that a time text may take.
 * local_time_at adds the platform's UTC offset for the instant before converting, and
 * local_time_now feeds it the current second. local_time_text parses a text as UTC, shifts it to
 * local time and writes it back in the spaced form. All failures come back as Result errors rather
 * than exceptions.
 */
#include "records/local_time.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/chars.h"
#include "platform/platform.h"

namespace qor {
namespace {

namespace chrono = std::chrono;

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Builds the day count from year/month/day, then adds the time of day; e.g. 1970-01-02 01:00:00
// gives 1 * 86400 + 3600 = 90000.
std::int64_t to_unix(const DateTime& t) {
  chrono::sys_days days = chrono::year(t.year) / chrono::month(t.month) / chrono::day(t.day);
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * SECONDS_PER_DAY +
         t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime to_calendar(std::int64_t unix_seconds) {
  // Integer division truncates toward zero, so for instants before 1970 the remainder is negative
  // and is moved into 0..86399 by borrowing a day. For example, -1 becomes day -1 with rest 86399,
  // which is 1969-12-31 23:59:59.
  std::int64_t days = unix_seconds / SECONDS_PER_DAY;
  std::int64_t rest = unix_seconds % SECONDS_PER_DAY;
  if (rest < 0) {
    rest += SECONDS_PER_DAY;
    --days;
  }
  chrono::year_month_day ymd{chrono::sys_days{chrono::days{days}}};
  return DateTime{static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(rest / 3600),
                  static_cast<unsigned>(rest % 3600 / 60),
                  static_cast<unsigned>(rest % 60)};
}

// The two date forms, item by item: a literal character, or a number of 1 to `width` digits.
enum class Slot { year, month, day, hour, minute, second, literal };
// One step of a date form: a literal character to match, or a number of 1 to width digits whose
// value must lie in low..high.
struct DateItem {
  Slot slot;
  char literal;
  int width;
  int low;
  int high;
};
constexpr DateItem number(Slot slot, int width, int low, int high) {
  return {slot, 0, width, low, high};
}
constexpr DateItem lit(char c) {
  return {Slot::literal, c, 0, 0, 0};
}

// Months, days and times get a first check here; only the full date check after parsing catches
// days such as 30 February.
constexpr DateItem YEAR = number(Slot::year, 4, 0, 9999);
constexpr DateItem MONTH = number(Slot::month, 2, 1, 12);
constexpr DateItem DAY = number(Slot::day, 2, 1, 31);
constexpr DateItem HOUR = number(Slot::hour, 2, 0, 23);
constexpr DateItem MINUTE = number(Slot::minute, 2, 0, 59);
constexpr DateItem SECOND = number(Slot::second, 2, 0, 59);

// "%Y-%m-%d %H:%M:%S" and "%Y%m%dT%H%M%S"
constexpr std::array<DateItem, 11> SPACED_FORM = {YEAR, lit('-'), MONTH,  lit('-'), DAY,   lit(' '),
                                                  HOUR, lit(':'), MINUTE, lit(':'), SECOND};
constexpr std::array<DateItem, 7> COMPACT_FORM = {YEAR, MONTH, DAY, lit('T'), HOUR, MINUTE, SECOND};

// Error texts returned by parse_form; when both forms fail, the caller reports the compact form's
// error.
constexpr std::string_view INVALID_CHARACTERS = "input contains invalid characters";
constexpr std::string_view TOO_SHORT = "premature end of input";
constexpr std::string_view TRAILING = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";

// A zone-less date and time by the form; the whole text must be used.
template <std::size_t N>
Result<DateTime> parse_form(std::string_view text, const std::array<DateItem, N>& form) {
  // Indexed by the Slot value, so year through second land in elements 0 to 5; literal items never
  // write here.
  int fields[6] = {};
  std::size_t at = 0;
  for (const DateItem& item : form) {
    if (at == text.size()) return fail(std::string(TOO_SHORT));
    if (item.slot == Slot::literal) {
      if (text[at] != item.literal) return fail(std::string(INVALID_CHARACTERS));
      ++at;
      continue;
    }
    if (!is_digit(text[at])) return fail(std::string(INVALID_CHARACTERS));
    int value = 0;
    // width is a maximum, so "2021-5-14 1:20:00" is accepted; in the compact form, reading exactly
    // width digits is what splits "20210514" into 2021, 05 and 14.
    for (int digits = 0; digits < item.width && at < text.size() && is_digit(text[at]); ++digits) {
      value = value * 10 + (text[at++] - '0');
    }
    if (value < item.low || value > item.high) return fail(std::string(OUT_OF_RANGE));
    fields[static_cast<int>(item.slot)] = value;
  }
  if (at != text.size()) return fail(std::string(TRAILING));
  DateTime parsed{fields[0],
                  static_cast<unsigned>(fields[1]),
                  static_cast<unsigned>(fields[2]),
                  static_cast<unsigned>(fields[3]),
                  static_cast<unsigned>(fields[4]),
                  static_cast<unsigned>(fields[5])};
  chrono::year_month_day date{chrono::year(parsed.year), chrono::month(parsed.month),
                              chrono::day(parsed.day)};
  // Catches days that the month does not have, such as 2021-02-30, after every item has passed its
  // own range.
  if (!date.ok()) return fail(std::string(OUT_OF_RANGE));
  return parsed;
}

}  // namespace

Result<DateTime> local_time_at(std::int64_t unix_seconds) {
  auto offset = platform::utc_offset_at(unix_seconds);
  if (!offset) return offset.error();
  // The offset is looked up for the UTC instant itself and then added before the calendar split.
  return to_calendar(unix_seconds + *offset);
}

Result<DateTime> local_time_now() {
  // Flooring, not truncation, keeps an instant just before a second inside that second.
  const auto now = chrono::floor<chrono::seconds>(chrono::system_clock::now());
  return local_time_at(now.time_since_epoch().count());
}

Result<std::string> local_time_text(std::string_view text) {
  auto parsed = parse_form(text, SPACED_FORM);
  // Only a failure of the spaced form leads to the compact attempt, so each text is read in
  // exactly one form.
  if (!parsed) parsed = parse_form(text, COMPACT_FORM);
  if (!parsed) return parsed.error();
  auto local = local_time_at(to_unix(*parsed));
  if (!local) return local.error();
  // Written with a four-digit year, so the shift must stay within years 0 to 9999.
  if (local->year < 0 || local->year > 9999) {
    // For example, 0000-01-01 00:30:00 read as UTC with a negative offset lands in year -1 and is
    // refused here.
    return fail("the time " + std::string(text) +
                " in local time lies outside the years 0 to 9999");
  }
  // The 19 characters of the written form plus the terminating NUL fit, given the year check
  // above.
  char out[24];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02u:%02u:%02u", local->year, local->month,
                local->day, local->hour, local->minute, local->second);
  return std::string(out);
}

}  // namespace qor
