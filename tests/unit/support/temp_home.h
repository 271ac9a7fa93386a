// A fresh temporary folder as HOME (the profile folder) for the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace qor::testing {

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

}  // namespace qor::testing
