/*
 * Formats a count of seconds into a fixed 29-character buffer by writing each field in order
 * through two helpers, each of which returns the next write position. AnswerDate keeps the last
 * text it formatted, together with its second, under a mutex, and formats again only when the
 * second changes.
 */
#include "console/answer_date.h"

#include <chrono>

namespace qor::console {
namespace {

// Three letters per entry, indexed by 3 × index; the week starts on Sunday to match c_encoding.
constexpr std::string_view WEEKDAYS = "SunMonTueWedThuFriSat";
constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";

// `number` in `width` digits, zeros in front.
char* put_digits(char* out, unsigned number, int width) {
  // Writes from right to left, padding with zeros; any digits beyond `width` are dropped, so 12345
  // at width 4 gives "2345".
  for (int at = width - 1; at >= 0; --at) {
    out[at] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  return out + width;
}

char* put_text(char* out, std::string_view text) {
  for (char c : text) *out++ = c;
  return out;
}

}  // namespace

DateText imf_fixdate(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(seconds)};
  // floor rather than truncation, so -1 falls on 1969-12-31 and the time of day comes out as
  // 23:59:59, not negative.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  const unsigned weekday_index = weekday{day}.c_encoding();
  // Months run 1 to 12 and become 0 to 11 for the table.
  const unsigned month_index = static_cast<unsigned>(date.month()) - 1;

  DateText text;
  char* out = text.data();
  out = put_text(out, WEEKDAYS.substr(3 * weekday_index, 3));
  out = put_text(out, ", ");
  out = put_digits(out, static_cast<unsigned>(date.day()), 2);
  out = put_text(out, " ");
  out = put_text(out, MONTHS.substr(3 * month_index, 3));
  out = put_text(out, " ");
  out = put_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  out = put_text(out, " ");
  out = put_digits(out, static_cast<unsigned>(time.hours().count()), 2);
  out = put_text(out, ":");
  out = put_digits(out, static_cast<unsigned>(time.minutes().count()), 2);
  out = put_text(out, ":");
  out = put_digits(out, static_cast<unsigned>(time.seconds().count()), 2);
  // 3+2+2+1+3+1+4+1+8+4 = 29 ends exactly at the end of the array, so no terminator is written.
  put_text(out, " GMT");
  return text;
}

DateText AnswerDate::now() {
  using namespace std::chrono;
  // The clock is read and truncated before taking the lock, which keeps the locked part short.
  const std::int64_t second = floor<seconds>(system_clock::now()).time_since_epoch().count();
  std::lock_guard guard(lock_);
  // second_ starts at INT64_MIN, so the first call always formats.
  if (second != second_) {
    text_ = imf_fixdate(second);
    second_ = second;
  }
  return text_;
}

}  // namespace qor::console
