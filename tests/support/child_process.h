#pragma once
// Runs part of a test in a forked copy of the test process, for what can't be undone in the
// test's own process (quitting, a crash).
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qf::test {

// Runs `body` in a child process and returns its exit code (-1 when it didn't exit normally).
// The child ends with _exit(0) after `body`, unless `body` ends it first.
inline int exit_code_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qf::test
