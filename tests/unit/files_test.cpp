/*
 * Tests the store's file helpers against a temporary home folder. data_dir makes home/qor with its
 * tesk and json sub-folders and stops at the first one it cannot make. write_file replaces a
 * file's whole content, or fails with the system's error text. show_message and report_failure go
 * through a recording desktop, which each test resets before and after so it reads back only its
 * own messages.
 */
#include "store/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "support/recording.h"
#include "support/temp_home.h"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A file where a folder belongs: the C library's message for its errno value on both systems.
const std::string NOT_A_FOLDER = "Not a directory (os error 20)";

// Opens in binary mode so that no line-ending translation changes the bytes being compared.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// HOME points at a fresh temporary folder for the length of each test.
class FilesTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps recorded messages and a switched-off message box from carrying
  // into the next test.
  void SetUp() override { testing::reset_desktop(); }
  void TearDown() override { testing::reset_desktop(); }

  // temp_home_ must stay declared before home_: members are built in declaration order, so home_
  // reads the path of a folder that already exists.
  testing::TempHome temp_home_;
  const fs::path home_ = temp_home_.path();
};

// One data_dir call on an empty home returns home/qor and leaves all three folders in place.
TEST_F(FilesTest, FreshStartCreatesTheDataFolderAndBothSubFolders) {
  auto dir = data_dir();
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_EQ(*dir, home_ / "qor");
  EXPECT_TRUE(fs::is_directory(home_ / "qor"));
  EXPECT_TRUE(fs::is_directory(home_ / "qor" / "tesk"));
  EXPECT_TRUE(fs::is_directory(home_ / "qor" / "json"));
}

// HOME now names two levels that do not exist yet, so data_dir must create a, b and qor before the
// sub-folders.
TEST_F(FilesTest, CreatesMissingFoldersAboveTheProfileFolder) {
  ::setenv("HOME", (home_ / "a" / "b").c_str(), 1);
  auto dir = data_dir();
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_TRUE(fs::is_directory(home_ / "a" / "b" / "qor" / "json"));
}

// A second data_dir call must neither empty nor add to what is already there.
TEST_F(FilesTest, FoldersAlreadyPresentAreLeftAsTheyAre) {
  ASSERT_TRUE(data_dir().ok());
  ASSERT_TRUE(write_file(home_ / "qor" / "tesk" / "kept.tesk", "label").ok());
  ASSERT_TRUE(write_file(home_ / "qor" / "jobs.db", "db").ok());
  auto again = data_dir();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, home_ / "qor");
  EXPECT_EQ(read_file(home_ / "qor" / "tesk" / "kept.tesk"), "label");
  EXPECT_EQ(read_file(home_ / "qor" / "jobs.db"), "db");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(home_)) ++entries;
  EXPECT_EQ(entries, 5u);  // qor, tesk, json and the two files
}

// The sub-folders are made with tesk before json. When tesk is a plain file the call fails, json
// is never made and the file is left as it was.
TEST_F(FilesTest, AFileInPlaceOfTeskFailsAndJsonIsNotTried) {
  fs::create_directories(home_ / "qor");
  std::ofstream(home_ / "qor" / "tesk") << "not a folder";
  auto dir = data_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), NOT_A_FOLDER);
  EXPECT_FALSE(fs::exists(home_ / "qor" / "json"));
  EXPECT_TRUE(fs::is_regular_file(home_ / "qor" / "tesk"));
}

// A plain file named qor gives the same failure and is not replaced by a folder.
TEST_F(FilesTest, AFileInPlaceOfTheDataFolderFails) {
  std::ofstream(home_ / "qor") << "not a folder";
  auto dir = data_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.message(), NOT_A_FOLDER);
  EXPECT_TRUE(fs::is_regular_file(home_ / "qor"));
}

// The 4096-byte file must shrink to five bytes, so write_file truncates rather than writing over
// the start.
TEST_F(FilesTest, WriteFileReplacesALongerFileWithExactlyTheNewBytes) {
  const fs::path path = home_ / "label.tesk";
  ASSERT_TRUE(write_file(path, std::string(4096, 'x')).ok());
  ASSERT_TRUE(write_file(path, "short").ok());
  EXPECT_EQ(read_file(path), "short");
}

// Writing no bytes keeps the file but cuts it to zero length.
TEST_F(FilesTest, WriteFileWithNoBytesLeavesAnEmptyFile) {
  const fs::path path = home_ / "job.json";
  ASSERT_TRUE(write_file(path, "something").ok());
  ASSERT_TRUE(write_file(path, "").ok());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(FilesTest, WriteFileKeepsEveryByteOfALargeBinaryText) {
  std::string bytes;
  // i * 7 is cast to char over 3 MiB. Because 7 is odd, every 256 steps run through all byte
  // values, zero included, so any text-mode or NUL handling would change the result.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7));
  const fs::path path = home_ / "big.bin";
  ASSERT_TRUE(write_file(path, bytes).ok());
  EXPECT_EQ(read_file(path), bytes);
}

// The expected text comes from platform::os_error_text(ENOENT), so it matches each system. The
// missing parent folder must not be created.
TEST_F(FilesTest, WriteFileIntoAMissingFolderFailsWithTheSystemError) {
  auto written = write_file(home_ / "missing" / "job.json", "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.message(), platform::os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(home_ / "missing"));
}

// While a box is available the call returns 1. Once it is switched off the call fails, yet both
// texts are recorded, so every request is logged.
TEST_F(FilesTest, ShowMessageGivesTheButtonOrTheFailure) {
  auto shown = show_message("hello");
  ASSERT_TRUE(shown.ok()) << shown.message();
  EXPECT_EQ(*shown, 1);
  testing::set_message_box_available(false);
  EXPECT_FALSE(show_message("again").ok());
  EXPECT_EQ(testing::shown_messages(), (std::vector<std::string>{"hello", "again"}));
}

// The text goes to stderr with one added newline, then is shown unchanged, inner line break
// included.
TEST_F(FilesTest, ReportFailureWritesTheLineThenShowsTheSameText) {
  ::testing::internal::CaptureStderr();
  report_failure("error(2): first line\nsecond line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error(2): first line\nsecond line\n");
  EXPECT_EQ(testing::shown_messages(),
            (std::vector<std::string>{"error(2): first line\nsecond line"}));
}

// Without a message box, report_failure still writes the same line and returns.
TEST_F(FilesTest, ReportFailureWithoutADesktopStillWritesItsLineAndReturns) {
  testing::set_message_box_available(false);
  ::testing::internal::CaptureStderr();
  report_failure("error(i4): no payload");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error(i4): no payload\n");
}

}  // namespace
}  // namespace qor
