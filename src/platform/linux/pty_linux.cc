// Linux pieces of the pseudo-terminal code.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/pty_posix.h"

namespace tovra {

Result<UniqueFd> open_pty_master() {
  // Close-on-exec from the start: a child spawned by another thread in
  // between must not keep this terminal open.
  UniqueFd fd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return fail(os_error_text(errno));
  return fd;
}

}  // namespace tovra
