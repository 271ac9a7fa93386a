// A fresh temporary folder as HOME (the profile folder) for the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#ifdef _WIN32
#include "platform/platform.h"
#endif

namespace qor::testing {

#ifdef _WIN32
// Windows takes the profile folder from the account, never from a variable, so here the test
// uses the real one: the data folder in it is moved aside for the test and put back after it.
// The Windows test programs run one at a time, in a wine prefix of their own.
class TempHome {
 public:
  // A folder for the temporary profile has no use here: the profile is the account's.
  explicit TempHome(const std::filesystem::path& = {}) {
    auto profile = platform::profile_dir();
    if (profile.ok()) path_ = *profile;
    std::random_device random;
    saved_ = path_ / ("qor.saved-" + std::to_string(random()));
    std::error_code ignored;
    std::filesystem::rename(path_ / "qor", saved_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_ / "qor", ignored);
    std::filesystem::rename(saved_, path_ / "qor", ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path saved_;
};
#else
class TempHome {
 public:
  // In the given folder when a folder can be made there, else in the temporary folder.
  explicit TempHome(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    // Unique across processes, since test programs of several builds may run at once.
    std::random_device random;
    std::filesystem::path folder = base;
    for (;;) {
      path_ = folder / ("qor-home-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
      if (ec) folder = std::filesystem::temp_directory_path();
    }
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};
#endif

}  // namespace qor::testing
