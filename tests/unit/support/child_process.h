// A piece of a test run in a child process of its own, for what changes the whole process (a
// namespace, the resolver's settings). Linux only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace qor::testing {

// Runs `work` in a forked child and gives back the text it returned; nullopt when the child
// could not set itself up and `work` returned nothing (the system allows no such namespace).
inline std::optional<std::string> in_child(
    const std::function<std::optional<std::string>()>& work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    const auto text = work();
    if (!text) ::_exit(2);
    const bool written =
        ::write(pipe_ends[1], text->data(), text->size()) == static_cast<ssize_t>(text->size());
    // Threads the work left behind are not waited for.
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

}  // namespace qor::testing
