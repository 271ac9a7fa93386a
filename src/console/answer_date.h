// The Date of the console's answers: the system clock's time in UTC in IMF-fixdate form, e.g.
// "Thu, 17 Dec 2026 07:30:00 GMT".
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qor::console {

// IMF-fixdate always has 29 characters.
using DateText = std::array<char, 29>;

// An instant, in whole seconds since 1970-01-01 00:00:00 UTC, in IMF-fixdate form. Years are
// written with four digits, so the instant lies in the years 0 to 9999.
DateText imf_fixdate(std::int64_t seconds);

inline std::string_view date_view(const DateText& text) {
  return {text.data(), text.size()};
}

// The Date for every answer of one server, shared by its I/O threads: the text changes once a
// second, so it is formatted once a second, not for every answer.
class AnswerDate {
 public:
  DateText now();

 private:
  std::mutex lock_;
  std::int64_t second_ = INT64_MIN;  // of `text_`; none formatted yet
  DateText text_{};
};

}  // namespace qor::console
