#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qor::platform {
namespace {

TEST(OsErrorText, IsTheMessageThenTheCode) {
  std::string text = os_error_text(ENOENT);
  EXPECT_EQ(text, "No such file or directory (os error 2)");
}

TEST(ProfileDir, FollowsHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/some-profile", 1);
  auto dir = profile_dir();
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_EQ(dir->string(), "/tmp/some-profile");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(CanonicalPath, ResolvesDotsAndFailsForMissingFiles) {
  auto base = std::filesystem::temp_directory_path() / "qor-canonical-test";
  std::filesystem::create_directories(base / "a");
  std::ofstream(base / "a" / "f.txt") << "x";
  auto found = canonical_path(base / "a" / ".." / "a" / "f.txt");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(*found, std::filesystem::canonical(base / "a" / "f.txt"));
  auto missing = canonical_path(base / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), os_error_text(ENOENT));
  std::filesystem::remove_all(base);
}

TEST(PathText, AcceptsUtf8AndRefusesOtherBytes) {
  EXPECT_TRUE(path_text("/tmp/caf\xc3\xa9").ok());
  EXPECT_FALSE(path_text("/tmp/caf\xe9").ok());
  EXPECT_FALSE(path_text("/tmp/\xc3").ok());
}

TEST(Sha1, DigestOfAbc) {
  auto digest = sha1("abc");
  static const std::uint8_t expected[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81,
                                            0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50,
                                            0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected));
}

}  // namespace
}  // namespace qor::platform
