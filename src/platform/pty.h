#pragma once

// Pseudo-terminals: open a master/slave pair of a given size, start a
// program on its slave side, change its size.
//
// The master descriptor is close-on-exec, so no other child ever holds a
// terminal that is not its own. A program started here runs in a new
// session whose controlling terminal is the slave; the slave is its
// standard input, output and error, and it has no other descriptor.
//
// Threading: every function may be called from any thread; spawn_on_pty
// starts a process and belongs on a worker thread. Errors: the system's
// text ("No such file or directory (os error 2)") unless noted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/process.h"

namespace tovra {

struct TermSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// A new pair: the master side (owned, close-on-exec, blocking) and the
// path that opens the slave side. Nothing holds the slave open yet.
struct PtyPair {
  UniqueFd master;
  std::string slave_path;
};

Result<PtyPair> open_pty(TermSize size);

struct PtyCommand {
  // A name without '/' is looked up in PATH; a relative path is taken
  // from `cwd`.
  std::string program;
  std::vector<std::string> args;  // argv[1...]; argv[0] is `program`
  std::string cwd;                // the start directory; unchanged when empty
};

// Starts `command` on the slave of `pair`, with the runner's environment,
// an empty signal mask and default signal actions. Returns the child's pid,
// which the caller must reap (make_child_waiter). A program that cannot be
// found fails with "Unable to spawn {program} because it doesn't exist on
// the filesystem and was not found in PATH" (a path: "... on the
// filesystem"); a NUL byte in any text fails with EINVAL's text.
Result<int> spawn_on_pty(const PtyPair& pair, const PtyCommand& command);

// Sets the terminal's size in character cells (pixel sizes 0), as given.
Result<void> resize_pty(int master, TermSize size);

// Reads what a non-blocking master holds, without waiting: the number of
// bytes read (at most `size`), 0 when nothing is there yet, or nullopt
// once the terminal is finished: end of file, EIO after the last holder of
// the slave let go, or any other error.
std::optional<std::size_t> read_pty(int master, char* buffer, std::size_t size);

// Sends SIGHUP, or SIGKILL, to a program started by spawn_on_pty. A program
// that has already ended is not an error: nothing happens.
void hang_up_program(int pid);
void kill_program(int pid);

}  // namespace tovra
