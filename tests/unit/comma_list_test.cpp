/*
 * Checks CommaList, which hands out the parts of a text between commas one at a time as untrimmed
 * string_views. An empty text is one empty part, and a trailing comma adds an empty last part.
 */
#include "base/comma_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor {
namespace {

std::vector<std::string_view> elements(std::string_view text) {
  std::vector<std::string_view> all;
  // Each next() yields one part until it returns nullopt, and it stays nullopt on later calls.
  for (CommaList list(text); const auto element = list.next();) all.push_back(*element);
  return all;
}

TEST(CommaList, GivesEachElementAsWrittenBetweenTheCommas) {
  using Elements = std::vector<std::string_view>;
  EXPECT_EQ(elements("chunked"), Elements{"chunked"});
  EXPECT_EQ(elements("gzip, chunked"), (Elements{"gzip", " chunked"}));
  EXPECT_EQ(elements(""), Elements{""});
  EXPECT_EQ(elements(" "), Elements{" "});
  EXPECT_EQ(elements(","), (Elements{"", ""}));
  EXPECT_EQ(elements("a,,b"), (Elements{"a", "", "b"}));
  EXPECT_EQ(elements("a, \t,b,"), (Elements{"a", " \t", "b", ""}));
}

TEST(CommaList, EndsAfterTheLastElement) {
  CommaList list("a");
  EXPECT_EQ(list.next(), "a");
  EXPECT_EQ(list.next(), std::nullopt);
  EXPECT_EQ(list.next(), std::nullopt);
}

}  // namespace
}  // namespace qor
