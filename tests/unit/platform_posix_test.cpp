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

}  // namespace
}  // namespace qor::platform
