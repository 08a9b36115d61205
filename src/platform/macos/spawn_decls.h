#pragma once

// The macOS extensions of posix_spawn that the process code uses, declared
// here from their documented signatures so that process_macos.cc compiles
// on any POSIX system: on a Mac they are libSystem's; on Linux the
// macos_pty_standins test target links them to stand-ins
// (tests/macos_standins/spawn_standins.cc).

#include <spawn.h>

namespace macsdk {

// Closes, in the child, every descriptor that no file action names.
inline constexpr short kPosixSpawnCloexecDefault = 0x4000;

extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* actions,
                                                      int fd);

}  // namespace macsdk
