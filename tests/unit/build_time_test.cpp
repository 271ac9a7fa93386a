#include "console/build_time.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace qor::console {
namespace {

TEST(BuildTime, Rfc3339WithNineFractionDigitsAndTheOffset) {
  const std::string text(BUILD_TIME);
  EXPECT_EQ(text.size(), 35u);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(20\d\d-(0[1-9]|1[0-2])-[0-3]\d)"
                                        R"(T[0-2]\d:[0-5]\d:[0-6]\d\.\d{9}[+-][0-2]\d:[0-5]\d)")))
      << text;
}

}  // namespace
}  // namespace qor::console
