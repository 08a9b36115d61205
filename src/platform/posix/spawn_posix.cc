// Starting `sh -c` with piped output, and reaping children: the parts that
// are the same on Linux and macOS.

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/posix/spawn_setup.h"
#include "platform/process.h"

extern char** environ;

namespace tovra {

namespace {

// What the child gets: the pipes as fds 1 and 2 and no other descriptor of
// ours, the directory, and a clean signal state.
// The directory: a path to change to (none when empty), or a descriptor.
struct ChildDir {
  const std::string* path = nullptr;
  int fd = -1;
};

int prepare(SpawnSetup& s, int out_fd, int err_fd, ChildDir cwd) {
  int rc;
  if ((rc = posix_spawn_file_actions_adddup2(s.actions(), out_fd, STDOUT_FILENO)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(s.actions(), err_fd, STDERR_FILENO)) != 0) return rc;
  if (cwd.fd >= 0) {
    if ((rc = posix_spawn_file_actions_addfchdir_np(s.actions(), cwd.fd)) != 0) return rc;
  } else if (cwd.path != nullptr && !cwd.path->empty()) {
    if ((rc = posix_spawn_file_actions_addchdir_np(s.actions(), cwd.path->c_str())) != 0) return rc;
  }
  return s.finish(0);
}

Result<ShellChild> spawn_in(const std::string& command, ChildDir cwd) {
  // An argument ends at its first NUL: refuse rather than run a shortened
  // command.
  if (command.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  // No lock around making the pipes and starting the child: a child started
  // by another thread in between keeps none of these pipe ends, since every
  // child is started with only its standard descriptors.
  int out[2];
  int err[2];
  if (auto r = make_cloexec_pipe(out); !r) return fail(r.error());
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (auto r = make_cloexec_pipe(err); !r) return fail(r.error());
  UniqueFd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  if (setup.error() != 0) return fail(os_error_text(setup.error()));
  if (int rc = prepare(setup, out_write.get(), err_write.get(), cwd); rc != 0) {
    return fail(os_error_text(rc));
  }

  // posix_spawn takes non-const argv for historical reasons; it does not
  // write to it.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "sh", setup.actions(), setup.attr(), argv, environ);
  if (rc != 0) return fail(os_error_text(rc));
  // out_write and err_write close here: the child holds the only write ends.
  return ShellChild{pid, std::move(out_read), std::move(err_read)};
}

}  // namespace

Result<ShellChild> spawn_shell(const std::string& command, const std::string& cwd) {
  // A path ends at its first NUL: refuse rather than run somewhere else.
  if (cwd.find('\0') != std::string::npos) return fail(os_error_text(EINVAL));
  return spawn_in(command, ChildDir{.path = &cwd});
}

Result<ShellChild> spawn_shell(const std::string& command, int cwd_fd) {
  return spawn_in(command, ChildDir{.fd = cwd_fd});
}

Result<std::optional<ExitStatus>> reap_child(int pid, bool block) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
  return ExitStatus{WEXITSTATUS(status), 0};
}

boost::asio::awaitable<Result<ExitStatus>> poll_child_exit(int pid) {
  using namespace std::chrono_literals;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto interval = 1ms;
  for (;;) {
    auto r = reap_child(pid, false);
    if (!r) co_return fail(r.error());
    if (*r) co_return **r;
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace tovra
