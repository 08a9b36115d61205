#pragma once

// Building blocks of the POSIX pseudo-terminal code that differ between
// systems; each system's directory defines them.

#include "core/error.h"
#include "core/unique_fd.h"

namespace tovra {

// A new, unlocked pseudo-terminal master, opened read-write, close-on-exec
// and without becoming the caller's controlling terminal.
Result<UniqueFd> open_pty_master();

// Closes every descriptor from `lowest` up to `limit` (one past the highest
// that may be open) except `keep`. Runs in a forked child before exec:
// async-signal-safe calls only.
void close_descriptors_except(int lowest, int keep, int limit);

}  // namespace tovra
