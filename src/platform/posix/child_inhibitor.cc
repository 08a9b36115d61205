#include "platform/posix/child_inhibitor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/spawn_setup.h"
#include "platform/process.h"

extern char** environ;

namespace tovra {
namespace {

// The helper's standard output and error go to the null device; it gets
// no other descriptor of ours.
int silence_output(SpawnSetup& s) {
  if (s.error() != 0) return s.error();
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    int rc = posix_spawn_file_actions_addopen(s.actions(), fd, "/dev/null", O_WRONLY, 0);
    if (rc != 0) return rc;
  }
  return s.finish(0);
}

}  // namespace

ChildInhibitor::ChildInhibitor(std::string program) : program_(std::move(program)) {}

ChildInhibitor::~ChildInhibitor() { kill_and_reap(); }

Result<void> ChildInhibitor::start() {
  if (child_ != -1) return {};
  std::string pid_text = std::to_string(::getpid());
  std::string is_flag = "-is", wait_flag = "-w";
  char* argv[] = {program_.data(), is_flag.data(), wait_flag.data(), pid_text.data(), nullptr};

  SpawnSetup setup;
  int rc = silence_output(setup);
  pid_t pid = -1;
  if (rc == 0)
    rc = posix_spawnp(&pid, program_.c_str(), setup.actions(), setup.attr(), argv, environ);
  if (rc != 0) return fail("failed to start " + program_ + ": " + os_error_text(rc));
  child_ = pid;
  return {};
}

void ChildInhibitor::stop() { kill_and_reap(); }

void ChildInhibitor::kill_and_reap() {
  pid_t pid = std::exchange(child_, -1);
  if (pid == -1) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

}  // namespace tovra
