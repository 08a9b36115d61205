#include "platform/posix/child_inhibitor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/process.h"

extern char** environ;

namespace tovra {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions_) != 0) return;
    if (posix_spawnattr_init(&attr_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      return;
    }
    ok_ = true;
  }
  ~SpawnSetup() {
    if (!ok_) return;
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Sends the child's standard output and error to the null device and
  // gives it no other descriptor of ours.
  int silence_output() {
    if (!ok_) return ENOMEM;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      int rc = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", O_WRONLY, 0);
      if (rc != 0) return rc;
    }
    return keep_only_standard_fds(&actions_, &attr_);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

}  // namespace

ChildInhibitor::ChildInhibitor(std::string program) : program_(std::move(program)) {}

ChildInhibitor::~ChildInhibitor() { kill_and_reap(); }

Result<void> ChildInhibitor::start() {
  if (child_ != -1) return {};
  std::string pid_text = std::to_string(::getpid());
  std::string is_flag = "-is", wait_flag = "-w";
  char* argv[] = {program_.data(), is_flag.data(), wait_flag.data(), pid_text.data(), nullptr};

  SpawnSetup setup;
  int rc = setup.silence_output();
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
