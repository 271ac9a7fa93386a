/*
 * Checks the Windows side of the platform layer against the running system. It covers error texts
 * built from system codes, host names compared with Winsock's gethostname, and the profile and
 * temp folders. It also covers canonical paths in extended-length form and the conversion between
 * native wide paths and UTF-8 both ways. Tests that touch files work in a fresh folder from
 * scratch_folder and remove it at the end.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qor::platform {
namespace {

// Its value 2 is what the " (os error 2)" suffix in the expected texts spells out.
constexpr int FILE_NOT_FOUND = 2;  // ERROR_FILE_NOT_FOUND

// Removes whatever an earlier run left under the same name, so each test starts from an empty
// folder.
std::filesystem::path scratch_folder(const char* name) {
  auto temp = temp_dir();
  EXPECT_TRUE(temp.ok()) << temp.message();
  auto folder = *temp / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A system message can end in a line break. The text must contain none, must end with the decimal
// code, and must carry a real message before it.
TEST(OsErrorText, IsTheSystemMessageWithoutLineBreaksThenTheCode) {
  std::string text = os_error_text(FILE_NOT_FOUND);
  const std::string code = " (os error 2)";
  ASSERT_GT(text.size(), code.size());
  EXPECT_EQ(text.substr(text.size() - code.size()), code);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.substr(0, text.size() - code.size()), "unknown error");
}

TEST(OsErrorText, CodeWithoutSystemMessageStillCarriesTheCode) {
  // A code with no system message falls back to "unknown error" with the code in decimal:
  // 0x2ffffff0 is 805306352.
  EXPECT_EQ(os_error_text(0x2ffffff0), "unknown error (os error 805306352)");
}

// Winsock's gethostname gives the DNS host name too, by another road.
TEST(HostNames, AreTheDnsHostNameThenTheFullyQualifiedName) {
  WSADATA data;
  // Winsock must be started before gethostname. It is cleaned up before the result is asserted, so
  // a failed assertion does not leave it started.
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  char buffer[256] = {};
  const int got = ::gethostname(buffer, sizeof buffer - 1);
  ::WSACleanup();
  ASSERT_EQ(got, 0);
  auto names = host_names();
  ASSERT_TRUE(names.ok()) << names.message();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->front(), std::string(buffer));
  // At most two names. A second name must begin with the first and a dot and have a domain after
  // it.
  ASSERT_LE(names->size(), 2u);
  if (names->size() == 2) {
    // With a domain: the host name, a dot, the domain.
    const std::string& full = (*names)[1];
    EXPECT_EQ(full.substr(0, names->front().size() + 1), names->front() + ".") << full;
    EXPECT_GT(full.size(), names->front().size() + 1) << full;
  }
}

TEST(ProfileDir, IsTheUsersProfileFolder) {
  auto dir = profile_dir();
  ASSERT_TRUE(dir.ok()) << dir.message();
  const char* profile = std::getenv("USERPROFILE");
  ASSERT_NE(profile, nullptr);
  // text_path turns the narrow environment text into a path, so the two values are compared as
  // paths rather than as strings.
  EXPECT_EQ(*dir, text_path(profile));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

TEST(TempDir, IsAnExistingFolder) {
  auto dir = temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

TEST(CanonicalPath, IsTheExtendedLengthFormAndFailsForMissingFiles) {
  auto base = scratch_folder("qor-canonical-test");
  std::filesystem::create_directories(base / "a");
  std::ofstream(base / "a" / "f.txt") << "x";

  auto found = canonical_path(base / "a" / ".." / "a" / "f.txt");
  ASSERT_TRUE(found.ok()) << found.message();
  auto text = path_text(*found);
  ASSERT_TRUE(text.ok());
  // rfind with a start of 0 only matches at the beginning, so this checks for the extended-length
  // prefix \\?\.
  EXPECT_EQ(text->rfind("\\\\?\\", 0), 0u) << *text;
  const std::string tail = "\\qor-canonical-test\\a\\f.txt";
  ASSERT_GT(text->size(), tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail) << *text;
  auto direct = canonical_path(base / "a" / "f.txt");
  ASSERT_TRUE(direct.ok()) << direct.message();
  // The path through ".." and the direct path must resolve to the same value, and a folder
  // resolves as well as a file.
  EXPECT_EQ(*direct, *found);

  auto folder = canonical_path(base / "a");
  ASSERT_TRUE(folder.ok()) << folder.message();
  EXPECT_EQ(folder->filename(), "a");

  auto missing = canonical_path(base / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), os_error_text(FILE_NOT_FOUND));
  std::filesystem::remove_all(base);
}

TEST(CanonicalPath, KeepsNonAsciiNames) {
  auto base = scratch_folder("qor-canonical-unicode");
  // The name is built from UTF-8 through text_path and must come back byte for byte through
  // path_text.
  auto file = base / text_path("caf\xc3\xa9-\xe2\x82\xac.txt");
  std::ofstream(file) << "x";
  auto found = canonical_path(file);
  ASSERT_TRUE(found.ok()) << found.message();
  auto name = path_text(found->filename());
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "caf\xc3\xa9-\xe2\x82\xac.txt");
  std::filesystem::remove_all(base);
}

TEST(PathText, IsUtf8AndRefusesLoneSurrogates) {
  struct Case {
    std::wstring native;
    const char* utf8;  // nullptr: not valid text
  };
  const Case cases[] = {
      {L"C:\\temp\\plain", "C:\\temp\\plain"},
      {L"C:\\caf\u00e9\\\u20ac", "C:\\caf\xc3\xa9\\\xe2\x82\xac"},
      {L"C:\\\U0001F600", "C:\\\xf0\x9f\x98\x80"},
      {std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b", nullptr},
      {std::wstring(L"C:\\") + wchar_t(0xDC00), nullptr},
  };
  for (const auto& c : cases) {
    auto text = path_text(std::filesystem::path(c.native));
    if (c.utf8 == nullptr) {
      EXPECT_FALSE(text.ok());
    } else {
      ASSERT_TRUE(text.ok()) << c.utf8;
      EXPECT_EQ(*text, c.utf8);
      // Each valid case must also convert back to exactly the original wide string.
      EXPECT_EQ(text_path(c.utf8).native(), c.native);
    }
  }
}

}  // namespace
}  // namespace qor::platform
