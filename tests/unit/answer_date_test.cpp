#include "console/answer_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qor::console {
namespace {

std::int64_t seconds_now() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

TEST(ImfFixdate, WritesTheInstantInUtc) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      // Leap days, and 2100, which has none.
      {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {1797492600, "Thu, 17 Dec 2026 07:30:00 GMT"},
      // The end of a year.
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {1798761600, "Fri, 01 Jan 2027 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(date_view(imf_fixdate(c.seconds)), c.text) << c.seconds;
  }
}

TEST(AnswerDate, IsTheSystemClocksSecond) {
  AnswerDate date;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t before = seconds_now();
    const DateText text = date.now();
    const std::int64_t after = seconds_now();
    // The clock may tick between the reads: the text is that of one of the seconds they saw.
    bool seen = false;
    for (std::int64_t second = before; second <= after; ++second)
      seen = seen || text == imf_fixdate(second);
    EXPECT_TRUE(seen) << date_view(text);
  }
}

}  // namespace
}  // namespace qor::console
