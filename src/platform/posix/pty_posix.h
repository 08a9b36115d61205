#pragma once

// Building blocks of the POSIX pseudo-terminal code that differ between
// systems; each system's directory defines them.

#include <spawn.h>

#include "core/error.h"
#include "platform/process.h"

namespace tovra {

// A new, unlocked pseudo-terminal master, opened read-write, close-on-exec
// and without becoming the caller's controlling terminal.
Result<UniqueFd> open_pty_master();

}  // namespace tovra
