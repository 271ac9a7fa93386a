/*
 * Checks the conversion of UTC times to local time under the POSIX TZ rule that a
 * testing::TimeZone sets for the test. local_time_text takes 'YYYY-MM-DD HH:MM:SS' or
 * 'YYYYMMDDTHHMMSS' and returns the local text or an error message. local_time_at turns Unix
 * seconds into local date and time fields. Both suites run over tables of cases.
 */
#include "records/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/time_zone.h"

namespace qor {
namespace {

struct TimeCase {
  const char* zone;
  const char* text;
  const char* expected;  // the converted text, or the error's text
  bool ok;
};

class LocalTimeTextTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LocalTimeTextTest, ConvertsOrNamesTheFault) {
  const auto& c = GetParam();
  testing::TimeZone zone(c.zone);
  auto got = local_time_text(c.text);
  ASSERT_EQ(got.ok(), c.ok) << c.text << ": " << (got.ok() ? *got : got.message());
  // A failed case compares its message, so each bad input pins its exact error.
  EXPECT_EQ(got.ok() ? *got : got.message(), c.expected) << c.text;
}

// POSIX TZ signs are reversed, so '-8' is eight hours east of UTC; the other two rules carry their
// daylight-saving start and end dates.
constexpr const char* EIGHT_EAST = "<+08>-8";
constexpr const char* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

struct InstantCase {
  const char* zone;
  std::int64_t unix_seconds;
  const char* expected;  // "%Y-%m-%d %H:%M:%S"
};

class LocalTimeAtTest : public ::testing::TestWithParam<InstantCase> {};

TEST_P(LocalTimeAtTest, ShiftsByTheOffsetInForceAtTheInstant) {
  const auto& c = GetParam();
  testing::TimeZone zone(c.zone);
  auto got = local_time_at(c.unix_seconds);
  ASSERT_TRUE(got.ok()) << got.message();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", got->year, got->month, got->day,
                got->hour, got->minute, got->second);
  EXPECT_EQ(std::string(text), c.expected) << c.unix_seconds;
}

// -86401 is one day and one second before the epoch, so it lands at 23:59:59 two dates back. In
// Berlin, 1616893199 shows 01:59:59 and the next second shows 03:00:00.
const InstantCase INSTANTS[] = {
    {"UTC0", 0, "1970-01-01 00:00:00"},
    // Before 1970 the day and the time of day still count forwards from midnight.
    {"UTC0", -1, "1969-12-31 23:59:59"},
    {"UTC0", -86401, "1969-12-30 23:59:59"},
    {EIGHT_EAST, -28800, "1970-01-01 00:00:00"},
    {BERLIN, 1616893199, "2021-03-28 01:59:59"},
    {BERLIN, 1616893200, "2021-03-28 03:00:00"},
    {NEW_YORK, 1636264800, "2021-11-07 01:00:00"},
};

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeAtTest, ::testing::ValuesIn(INSTANTS));

// Under EIGHT_EAST, 20:00:00 UTC on 14 May becomes 04:00:00 on 15 May. Under NEW_YORK, 05:59:59
// and 06:00:00 UTC read 01:59:59 and then 01:00:00 as the clock goes back. Dashed text that fails,
// even with the well-shaped '2021-02-30', gets the second form's error.
const TimeCase TIMES[] = {
    {"UTC0", "2021-05-14 01:20:00", "2021-05-14 01:20:00", true},
    {EIGHT_EAST, "2021-05-14 01:20:00", "2021-05-14 09:20:00", true},
    {EIGHT_EAST, "20210514T012000", "2021-05-14 09:20:00", true},
    {EIGHT_EAST, "2021-05-14 20:00:00", "2021-05-15 04:00:00", true},
    {EIGHT_EAST, "2020-12-31 23:59:59", "2021-01-01 07:59:59", true},
    // The offset in force at the instant, on both sides of a daylight-saving change.
    {BERLIN, "2021-01-10 12:00:00", "2021-01-10 13:00:00", true},
    {BERLIN, "2021-07-10 12:00:00", "2021-07-10 14:00:00", true},
    {BERLIN, "2021-03-28 00:59:59", "2021-03-28 01:59:59", true},
    {BERLIN, "20210328T010000", "2021-03-28 03:00:00", true},
    {NEW_YORK, "2021-11-07 05:59:59", "2021-11-07 01:59:59", true},
    {NEW_YORK, "2021-11-07 06:00:00", "2021-11-07 01:00:00", true},
    {NEW_YORK, "2021-01-01 03:00:00", "2020-12-31 22:00:00", true},
    // The faults are the second form's.
    {"UTC0", "2021-05-14T01:20:00", "input contains invalid characters", false},
    {"UTC0", "20210514", "premature end of input", false},
    {"UTC0", "", "premature end of input", false},
    {"UTC0", "20210514T012000Z", "trailing input", false},
    {"UTC0", "20210230T000000", "input is out of range", false},
    {"UTC0", "20211301T000000", "input is out of range", false},
    {"UTC0", "20210514T246000", "input is out of range", false},
    {"UTC0", "2021-02-30 00:00:00", "input contains invalid characters", false},
    {"UTC0", "2021-05-14 01:20:00 ", "input contains invalid characters", false},
};

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeTextTest, ::testing::ValuesIn(TIMES));

// Five hours west, 01:00 on 1 January of year 0 moves to the day before, outside the range of
// dates, and the error names the input text.
TEST(LocalTimeText, ATimeShiftedBeyondTheDateRangeFails) {
  testing::TimeZone zone("<-05>5");
  auto got = local_time_text("0000-01-01 01:00:00");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.message().find("0000-01-01 01:00:00"), std::string::npos) << got.message();
}

}  // namespace
}  // namespace qor
