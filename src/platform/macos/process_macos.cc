// macOS: a child's exit is noticed through SIGCHLD. Every waiter holds an
// asio signal_set for SIGCHLD (asio turns the signal into a wake-up of the
// io_context through its self-pipe, shared by all sets) and checks its own
// child with a non-blocking waitpid on each delivery. A waiting child costs
// no descriptor and no thread; each SIGCHLD wakes every waiter once.
//
// A kqueue of our own with EVFILT_PROC is not used: a kqueue descriptor
// nested in the reactor's kqueue is not reliably reported on macOS, and
// asio's descriptor waits would first try to make it non-blocking, which
// kqueue descriptors do not support.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/macos/spawn_decls.h"
#include "platform/process.h"

namespace tovra {

// macOS has no pipe2: set close-on-exec right after. A child started by
// another thread in between keeps none of the ends all the same: every
// spawn closes all but the standard descriptors (keep_only_standard_fds).
Result<void> make_cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(os_error_text(err));
    }
  }
  return {};
}

// POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor that no file action
// names, the standard ones included: name those that are open.
int keep_only_standard_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr) {
  short flags = 0;
  if (int rc = ::posix_spawnattr_getflags(attr, &flags); rc != 0) return rc;
  flags |= macsdk::kPosixSpawnCloexecDefault;
  if (int rc = ::posix_spawnattr_setflags(attr, flags); rc != 0) return rc;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;  // closed: the child gets it closed too
    if (int rc = macsdk::posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
  }
  return 0;
}

namespace {

// asio installs its handler without SA_RESTART, so a SIGCHLD would break
// blocking calls on other threads (terminal readers) with EINTR. Add the
// flag to the installed action.
void restart_interrupted_calls(int signal_number) {
  struct sigaction action;
  if (::sigaction(signal_number, nullptr, &action) != 0) return;
  if (action.sa_flags & SA_RESTART) return;
  action.sa_flags |= SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

class SigchldWaiter final : public ChildWaiter {
 public:
  SigchldWaiter(boost::asio::any_io_executor ex, int pid) : pid_(pid), sigchld_(std::move(ex)) {
    boost::system::error_code ec;
    sigchld_.add(SIGCHLD, ec);
    if (ec) return;  // wait() polls
    restart_interrupted_calls(SIGCHLD);
    registered_ = true;
  }

  bool done() const override { return outcome_.has_value(); }

  boost::asio::awaitable<Result<ExitStatus>> wait() override {
    if (outcome_) co_return *outcome_;
    if (!registered_) co_return finish(co_await poll_child_exit(pid_));
    // The set was registered before the first check, and it queues signals
    // that come while no wait is pending, so no exit goes unnoticed.
    for (;;) {
      auto now = reap_child(pid_, false);
      if (!now) co_return finish(fail(now.error()));
      if (*now) co_return finish(**now);
      co_await sigchld_.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  Result<ExitStatus> finish(Result<ExitStatus> outcome) {
    outcome_ = outcome;
    boost::system::error_code ignored;
    sigchld_.clear(ignored);
    return outcome;
  }

  int pid_;
  bool registered_ = false;
  boost::asio::signal_set sigchld_;
  std::optional<Result<ExitStatus>> outcome_;
};

}  // namespace

std::unique_ptr<ChildWaiter> make_child_waiter(boost::asio::any_io_executor ex, int pid) {
  return std::make_unique<SigchldWaiter>(std::move(ex), pid);
}

}  // namespace tovra
