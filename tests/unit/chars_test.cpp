/*
 * Checks read_decimal, which reads a run of ASCII decimal digits into an optional integer of the
 * chosen type. Anything else, or a value outside the type's range, gives nullopt. Each row of the
 * first table gives one text with its expected result for three types, so one row shows where one
 * range ends and a wider one still holds. The second test sets the second argument to read the
 * digits as a negated value.
 */
#include "base/chars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qor {
namespace {

TEST(ReadDecimal, TakesPlainDigitsWithinTheTypesRange) {
  struct Case {
    std::string_view digits;
    std::optional<std::uint16_t> as_u16;
    std::optional<std::uint64_t> as_u64;
    std::optional<std::int64_t> as_i64;
  };
  // Leading zeros never count against the range, so the thirty-digit row still reads as 1.
  // 9223372036854775808 is one past the int64 maximum, so only the uint64 column holds it.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"7", 7, 7, 7},
      {"00080", 80, 80, 80},
      {"65535", 65535, 65535, 65535},
      {"65536", std::nullopt, 65536, 65536},
      {"9223372036854775807", std::nullopt, 9223372036854775807u,
       std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, std::nullopt},
      {"18446744073709551615", std::nullopt, std::numeric_limits<std::uint64_t>::max(),
       std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"000000000000000000000000000001", 1, 1, 1},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    EXPECT_EQ(read_decimal<std::uint16_t>(c.digits), c.as_u16);
    EXPECT_EQ(read_decimal<std::uint64_t>(c.digits), c.as_u64);
    EXPECT_EQ(read_decimal<std::int64_t>(c.digits), c.as_i64);
  }
}

TEST(ReadDecimal, NegatesASignedTypeDownToItsMostNegativeValue) {
  EXPECT_EQ(read_decimal<std::int64_t>("42", true), -42);
  EXPECT_EQ(read_decimal<std::int64_t>("0", true), 0);
  // Negating lets the text go one past the positive maximum, so 9223372036854775808 becomes the
  // int64 minimum; int16 does the same with 32768.
  EXPECT_EQ(read_decimal<std::int64_t>("9223372036854775808", true),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_decimal<std::int64_t>("9223372036854775809", true), std::nullopt);
  EXPECT_EQ(read_decimal<std::int16_t>("32768", true), std::int16_t{-32768});
  EXPECT_EQ(read_decimal<std::int16_t>("32768", false), std::nullopt);
  // The digits must carry no sign of their own, even when negating.
  EXPECT_EQ(read_decimal<std::int64_t>("-1", true), std::nullopt);
  EXPECT_EQ(read_decimal<std::int64_t>("", true), std::nullopt);
  // An unsigned type has no negative values.
  EXPECT_EQ(read_decimal<std::uint64_t>("1", true), std::nullopt);
}

}  // namespace
}  // namespace qor
