// macOS pieces of the pseudo-terminal code.

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/pty_posix.h"

namespace tovra {

Result<UniqueFd> open_pty_master() {
  // posix_openpt takes no close-on-exec flag here; every spawn on macOS
  // uses POSIX_SPAWN_CLOEXEC_DEFAULT, so the gap leaks nothing.
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return fail(os_error_text(errno));
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return fail(os_error_text(errno));
  return fd;
}

}  // namespace tovra
