#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qor::platform {
namespace {

TEST(Sha1, DigestOfAbc) {
  auto digest = sha1("abc");
  static const std::uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                            0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                            0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected));
}

TEST(Sha1, DigestOfEmptyAndOfTextWithZeroBytes) {
  auto empty = sha1("");
  static const std::uint8_t expected_empty[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b,
                                                  0x0d, 0x32, 0x55, 0xbf, 0xef, 0x95, 0x60,
                                                  0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  EXPECT_TRUE(std::equal(empty.begin(), empty.end(), expected_empty));
  // A zero byte is part of the input, not its end.
  EXPECT_NE(sha1(std::string("a\0b", 3)), sha1("a"));
}

}  // namespace
}  // namespace qor::platform
