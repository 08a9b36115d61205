// macOS pieces of the pseudo-terminal code.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/posix/pty_posix.h"

namespace tovra {

Result<UniqueFd> open_pty_master() {
  // posix_openpt takes no close-on-exec flag here; children are started
  // closing every descriptor but their own, so the gap leaks nothing.
  UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return fail(os_error_text(errno));
  if (::grantpt(fd.get()) != 0 || ::unlockpt(fd.get()) != 0) return fail(os_error_text(errno));
  return fd;
}

void close_descriptors_except(int lowest, int keep, int limit) {
  // The table's size is a system call here, safe in the child.
  int top = ::getdtablesize();
  if (top > limit) top = limit;
  for (int fd = lowest; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace tovra
