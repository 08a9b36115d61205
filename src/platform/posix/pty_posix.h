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

// Arranges for a spawned child to get no descriptor beyond those the file
// actions set up (0, 1 and 2). Returns 0 or an errno value.
int close_other_descriptors(posix_spawn_file_actions_t* actions, short* flags);

}  // namespace tovra
