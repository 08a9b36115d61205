// Linux: a child's exit is noticed through a pidfd, which becomes readable
// when the child ends. The pidfd sits in the io_context's epoll set, so a
// waiting child costs one descriptor and no thread.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.h"

namespace tovra {

Result<void> make_cloexec_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return {};
}

// glibc 2.34 and later close the rest in the child with close_range(2);
// the file actions run in order, so the pipes are already in place.
int keep_only_standard_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t*) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

namespace {

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

class PidfdWaiter final : public ChildWaiter {
 public:
  PidfdWaiter(boost::asio::any_io_executor ex, int pid) : pid_(pid), pidfd_(std::move(ex)) {
    // Without a pidfd (kernel before 5.3, descriptor limit) wait() polls.
    // The system call itself: glibc's wrapper needs 2.36, the release 2.34.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    boost::system::error_code ec;
    pidfd_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  bool done() const override { return outcome_.has_value(); }

  boost::asio::awaitable<Result<ExitStatus>> wait() override {
    if (outcome_) co_return *outcome_;
    if (!pidfd_.is_open()) co_return finish(co_await poll_child_exit(pid_));
    // The reactor watches the pidfd edge-triggered and forgets an edge that
    // comes while no wait is queued. So: check, then queue the wait with no
    // suspension in between; after a wake-up, a readable pidfd means the
    // child has ended and the blocking reap returns at once.
    for (;;) {
      auto now = reap_child(pid_, false);
      if (!now) co_return finish(fail(now.error()));
      if (*now) co_return finish(**now);
      co_await pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 boost::asio::use_awaitable);
      if (readable_now(pidfd_.native_handle())) {
        auto ended = reap_child(pid_, true);
        if (!ended) co_return finish(fail(ended.error()));
        co_return finish(**ended);
      }
    }
  }

 private:
  Result<ExitStatus> finish(Result<ExitStatus> outcome) {
    outcome_ = outcome;
    boost::system::error_code ignored;
    pidfd_.close(ignored);
    return outcome;
  }

  int pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<Result<ExitStatus>> outcome_;
};

}  // namespace

std::unique_ptr<ChildWaiter> make_child_waiter(boost::asio::any_io_executor ex, int pid) {
  return std::make_unique<PidfdWaiter>(std::move(ex), pid);
}

}  // namespace tovra
