#pragma once

// Child processes with piped output, and waiting for them without a thread.
//
// spawn_shell starts `sh -c command` and hands back the child's pid and the
// read ends of its two output pipes. Whoever holds the pid must reap it:
// make_child_waiter gives an object that waits for the child's exit on an
// Asio executor (pidfd on Linux, SIGCHLD on macOS) and reaps it, so that no
// defunct process is left behind.
//
// A child keeps only its standard descriptors: whatever else the runner
// holds (the connection's socket, other commands' pipes, files being read)
// is closed in the child, close-on-exec flag or not.
//
// Threading: spawn_shell may be called from any thread, also concurrently.
// A ChildWaiter belongs to the executor it was made for; call it only from
// that executor's thread, and have at most one wait() in flight.
//
// Errors: failure texts are os_error_text() of the failing call's errno,
// e.g. "No such file or directory (os error 2)".

#include <spawn.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace tovra {

// A started `sh -c` child. The caller owns the pid (it must be reaped) and
// the pipes' read ends (close-on-exec).
struct ShellChild {
  int pid = -1;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// Starts "sh" (found through PATH) with "-c" and `command`, in the
// directory `cwd` (left unchanged when empty). The child has the runner's
// environment and standard input, its standard output and error each go to
// a new pipe, it stays in the runner's session and process group, and it
// starts with an empty signal mask and SIGPIPE at its default action.
// Fails with the system's text when the pipes cannot be made or the child
// cannot start (no "sh", missing cwd, process limit), and with EINVAL's
// when `command` or `cwd` holds a NUL byte.
Result<ShellChild> spawn_shell(const std::string& command, const std::string& cwd);
// The same, starting in the directory open as `cwd_fd` (any descriptor of a
// directory, also one opened only for lookups).
Result<ShellChild> spawn_shell(const std::string& command, int cwd_fd);

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit status (0..255) when it exited
  int signal = 0;  // the signal that ended it; 0 when it exited
};

// Waits for one child to end and reaps it. Destroying the waiter releases
// its handles but neither signals nor reaps the child: to keep a child that
// outlives its caller from lingering as a zombie, hand the waiter to a
// detached coroutine that calls wait().
class ChildWaiter {
 public:
  virtual ~ChildWaiter() = default;

  // Suspends until the child has ended, reaps it and yields how it ended;
  // fails with the system's text when it cannot be reaped. Once reaped,
  // further calls yield the same outcome at once. Cancellation throws
  // boost::system::system_error (operation_aborted) and leaves the child
  // unreaped; wait() may be called again later.
  virtual boost::asio::awaitable<Result<ExitStatus>> wait() = 0;

  // True once the child has been reaped (or found impossible to reap).
  virtual bool done() const = 0;
};

// Takes charge of reaping `pid`, a child of this process that nothing else
// waits for. Never fails: when the platform's exit notification cannot be
// set up, the waiter falls back to polling with a timer.
std::unique_ptr<ChildWaiter> make_child_waiter(boost::asio::any_io_executor ex, int pid);

// The children of `pid` that run now; empty when it has none or they
// cannot be listed. Any thread.
std::vector<int> process_children(int pid);

// Sends `sig` to `pid` and every descendant it has now, and yields them
// all, `pid` first: each is stopped as it is found (so none starts another
// meanwhile), then signalled, then let go on. A descendant that has left
// the tree (a daemon that detached) is not found. Signals to processes
// that are gone already are ignored. Any thread.
std::vector<int> signal_process_tree(int pid, int sig);

// ---- Building blocks for the platform files --------------------------------

// pipe() with both ends close-on-exec; fds[0] reads, fds[1] writes.
Result<void> make_cloexec_pipe(int fds[2]);

// Makes a child started with `actions` and `attr` keep descriptors 0, 1
// and 2 (as inherited, or as the file actions set them) and nothing else.
// Call it after adding every other file action and after setting the
// attribute's flags. Returns 0 or the error number of the failing call.
int keep_only_standard_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr);

// waitpid for `pid`: its exit status once reaped, nullopt while it still runs
// (only when `block` is false), or the failure text.
Result<std::optional<ExitStatus>> reap_child(int pid, bool block);

// Reaps `pid` by polling reap_child on a timer of the current executor;
// the fallback when no exit notification is available.
boost::asio::awaitable<Result<ExitStatus>> poll_child_exit(int pid);

}  // namespace tovra
