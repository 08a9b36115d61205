// Stand-in for the macOS posix_spawn extension that process_macos.cc
// declares (src/platform/macos/spawn_decls.h). The terminal tests start
// programs through the shared POSIX code, which does not use it; spawning
// a shell through process_macos.cc is not run here.

#include <errno.h>

#include "platform/macos/spawn_decls.h"

extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t*, int) {
  return ENOSYS;
}
