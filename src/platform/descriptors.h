#pragma once

// Descriptors that no child process inherits.
//
// Every descriptor the runner opens is close-on-exec. Where the system can
// set the flag in the call that makes the descriptor (Linux), it does, so a
// child started by another thread at that moment cannot catch it; where it
// cannot (macOS), the flag follows at once, and the spawns themselves close
// everything but the standard descriptors (see process.h), which covers the
// gap for every child the runner starts.
//
// Thread-safe. Failures are reported like the calls they stand for: -1 and
// errno.

namespace tovra {

// socket(2) with the new descriptor close-on-exec.
int cloexec_socket(int domain, int type, int protocol);

}  // namespace tovra
