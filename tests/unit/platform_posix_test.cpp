#include "platform/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "support/child_process.h"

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
  // A name of this run's own: other builds' tests may run at the same time.
  auto base =
      std::filesystem::temp_directory_path() / ("qor-canonical-test-" + std::to_string(::getpid()));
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

TEST(HostNames, StartWithTheSystemsOwnName) {
  char buffer[256] = {};
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0) << os_error_text(errno);
  auto names = host_names();
  ASSERT_TRUE(names.ok()) << names.message();
  ASSERT_FALSE(names->empty());
  EXPECT_EQ(names->front(), std::string(buffer));
}

// The names as a child process sees them with the host name set in a namespace of its own, one
// per line; nullopt when the system allows no such namespace here.
std::optional<std::string> names_under(const std::string& host_name) {
  return testing::in_child([&]() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) return std::nullopt;
    if (::sethostname(host_name.data(), host_name.size()) != 0) return std::nullopt;
    auto names = host_names();
    if (!names) return "the names could not be read: " + names.message();
    std::string text;
    for (const std::string& name : *names) text += name + "\n";
    return text;
  });
}

TEST(HostNames, AreTheNameAndWithADomainItsFirstLabel) {
  const std::pair<std::string, std::string> cases[] = {
      {"line-pc", "line-pc\n"},
      {"line-pc.plant.example", "line-pc.plant.example\nline-pc\n"},
      {"Line-PC.Example", "Line-PC.Example\nLine-PC\n"},
  };
  for (const auto& [host_name, expected] : cases) {
    auto names = names_under(host_name);
    if (!names) GTEST_SKIP() << "no user and host-name namespace here";
    EXPECT_EQ(*names, expected) << host_name;
  }
}

// PATH names only a folder of the test's own, holding a stand-in xdg-open that records the
// address it was given and exits with the status the case asks for.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(bin_);
  }

  void install_xdg_open(int exit_status) {
    const auto script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_.string() << "'\nexit "
                          << exit_status << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::optional<std::string> opened() const {
    std::ifstream in(opened_, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  const std::filesystem::path bin_ =
      std::filesystem::temp_directory_path() / ("qor-open-url-test-" + std::to_string(::getpid()));
  const std::filesystem::path opened_ = bin_ / "opened";
  std::string saved_path_;
};

// The failure texts are printed with the job's values after them, so none carries the address.
TEST_F(OpenUrlTest, GivesTheAddressAsOneArgumentAndFailsWithoutNamingIt) {
  // Blanks, quotes and a command reach xdg-open unchanged: no shell stands between.
  const std::string address = "http://localhost:8000/job?jid=7&job=A B'\"&chip=$(secret)";
  struct Case {
    const char* name;
    std::optional<int> exit_status;  // nullopt: no xdg-open on PATH
    std::string url;
    const char* error;  // nullptr: success
    bool started;
  };
  const Case cases[] = {
      {"opened", 0, address, nullptr, true},
      {"exits with a failure", 3, address, "xdg-open could not open the address (exit status 3)",
       true},
      {"exits with 1", 1, address, "xdg-open could not open the address (exit status 1)", true},
      {"not installed", std::nullopt, address, "No such file or directory (os error 2)", false},
      {"NUL in the address", 0, std::string("http://localhost:8000/\0x", 24),
       "path contains NUL byte(s)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bin_ / "xdg-open");
    std::filesystem::remove(opened_);
    if (c.exit_status) install_xdg_open(*c.exit_status);
    auto result = open_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.message(), c.error);
    }
    if (c.started) {
      EXPECT_EQ(opened(), c.url);
    } else {
      EXPECT_EQ(opened(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace qor::platform
