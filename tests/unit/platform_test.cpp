#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace qor::platform {
namespace {

std::string hex(const std::array<std::uint8_t, 20>& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xf];
  }
  return text;
}

// The published test vectors, and lengths on both sides of where the padding needs a second
// block (55/56) and of a whole block (63/64/65, 119/120).
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // The WebSocket handshake's example key with its fixed suffix.
      {"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
       "b37a4f2cc0624f1690f64606cf385945b2bec4ea"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(sha1(c.input)), c.digest) << "input of " << c.input.size() << " bytes";
  }
}

TEST(Sha1, ZeroBytesArePartOfTheInput) {
  EXPECT_NE(sha1(std::string("a\0b", 3)), sha1("a"));
  EXPECT_EQ(hex(sha1(std::string(3, '\0'))), "29e2dcfbb16f63bb0254df7585a15bb6fb5e927d");
}

// Stands for any category that is neither the system's nor the C library's.
class LabelCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "label"; }
  std::string message(int) const override { return "the label is too long\r\n"; }
};

// The standard library reports some failures as errno values (generic) and others as the
// system's own codes; each must read as its own category's message, not as the other's.
TEST(OsErrorText, AnErrorCodeReadsByItsCategory) {
  static const LabelCategory label;
  struct Case {
    std::error_code code;
    std::string text;
  };
  const Case cases[] = {
      {std::error_code(2, std::system_category()), os_error_text(2)},
      {std::make_error_code(std::errc::not_a_directory), "Not a directory (os error 20)"},
      {std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"},
      {std::error_code(7, label), "the label is too long (os error 7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_error_text(c.code), c.text) << c.code.category().name() << " " << c.code.value();
    EXPECT_EQ(os_error(c.code).message, c.text);
  }
}

}  // namespace
}  // namespace qor::platform
