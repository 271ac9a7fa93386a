/*
 * Tests html_escape and append_escaped, which escape text for a page, and append_decimal, which
 * writes integers of several widths in plain decimal.
 */
#include "console/html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qor::console {
namespace {

// Only the double quote, ampersand, less-than and greater-than signs change. The apostrophe,
// non-ASCII bytes and an embedded NUL pass through, and "&amp;" is escaped again.
TEST(HtmlEscape, ReplacesExactlyFourCharacters) {
  struct Case {
    std::string text;
    std::string page;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      {"'", "'"},
      {"a<b>&\"c\"'d'", "a&lt;b&gt;&amp;&quot;c&quot;'d'"},
      {"&amp;", "&amp;amp;"},
      {"Grüße 日本", "Grüße 日本"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape(c.text), c.page) << c.text;
  }
}

TEST(HtmlEscape, AppendsAfterWhatIsThere) {
  std::string page = "<b>";
  append_escaped(page, "1<2");
  EXPECT_EQ(page, "<b>1&lt;2");
}

// Covers the signed minimum, the unsigned 64-bit maximum and a 16-bit value in one appended
// string.
TEST(AppendDecimal, WritesEveryWidthInPlainDecimal) {
  std::string page;
  append_decimal(page, std::numeric_limits<std::int64_t>::min());
  page += ' ';
  append_decimal(page, std::int64_t{-3});
  page += ' ';
  append_decimal(page, std::int64_t{0});
  page += ' ';
  append_decimal(page, std::numeric_limits<std::uint64_t>::max());
  page += ' ';
  append_decimal(page, std::uint16_t{65535});
  EXPECT_EQ(page, "-9223372036854775808 -3 0 18446744073709551615 65535");
}

}  // namespace
}  // namespace qor::console
