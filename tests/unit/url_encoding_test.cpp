/*
 * Checks url_encode against a table: unreserved ASCII passes through unchanged, and every other
 * byte becomes %XX in uppercase hex, one escape per byte of multi-byte UTF-8.
 */
#include "records/url_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace qor {
namespace {

TEST(UrlEncode, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // The last case is built with an explicit length of 3, so its leading NUL byte is kept rather
  // than ending the string.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"&+%#=", "%26%2B%25%23%3D"},
      {"19/11/30", "19%2F11%2F30"},
      {"?;:@!$'()*,", "%3F%3B%3A%40%21%24%27%28%29%2A%2C"},
      {"ü", "%C3%BC"},
      {"日", "%E6%97%A5"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_encode(c.value), c.encoded) << c.value;
  }
}

}  // namespace
}  // namespace qor
