#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"

extern char** environ;

namespace qor::platform {

Result<int> show_message(std::string_view) {
  return fail("no desktop to show a message box on");
}

Status open_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return fail("path contains NUL byte(s)");
  std::string address(url);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), address.data(), nullptr};
  pid_t pid = 0;
  // Started directly, never through a shell, so the address cannot become a command.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return os_error(rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  // The address stays out of the text: it carries the job's values, and the text is printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("xdg-open could not open the address (exit status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  return {};
}

}  // namespace qor::platform
