#include "console/html.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qor::console {
namespace {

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

TEST(UrlEncode, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string value;
    std::string encoded;
  };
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

TEST(JobQuery, HoldsTheFourteenFieldsInRecordOrder) {
  const Job job{.jid = -7,
                .job = "WO 1&2",
                .part = "P+1",
                .qty = 18446744073709551615u,
                .start = "2019-11-30 13:10:00",
                .stop = "",
                .checksum = "7AF",
                .chip = "50%",
                .vendor = "V#1",
                .part_type = "a=b",
                .date = "19/11/30",
                .lot = "",
                .user = "Jürgen",
                .machine = "M-1"};
  std::string link = "job?";
  append_job_query(link, job);
  EXPECT_EQ(link,
            "job?jid=-7&job=WO%201%262&part=P%2B1&qty=18446744073709551615"
            "&start=2019-11-30%2013%3A10%3A00&stop=&checksum=7AF&chip=50%25&vendor=V%231"
            "&part_type=a%3Db&date=19%2F11%2F30&lot=&user=J%C3%BCrgen&machine=M-1");
}

}  // namespace
}  // namespace qor::console
