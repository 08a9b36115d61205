#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/secrets.h"

extern char** environ;

namespace tovra {
namespace {

// What a program started by the protected process reports about itself.
std::string child_dumpable() {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const char* argv[] = {"python3", "-c",
                        "import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))", nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// In a child process of the test, so that the test process stays as it was.
TEST(SecretsLinux, ProtectedProcessStartsUnprotectedChildren) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failed = 0;
    if (!protect_process_memory()) failed |= 1;
    if (::prctl(PR_GET_DUMPABLE) != 0) failed |= 2;
    if (child_dumpable() != "1\n") failed |= 4;
    {
      InspectionWindow window;
      if (::prctl(PR_GET_DUMPABLE) != 1) failed |= 8;
      { InspectionWindow nested; }
      if (::prctl(PR_GET_DUMPABLE) != 1) failed |= 16;
    }
    if (::prctl(PR_GET_DUMPABLE) != 0) failed |= 32;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace tovra
