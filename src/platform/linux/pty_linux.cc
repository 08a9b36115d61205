// Linux pieces of the pseudo-terminal code.

#include <errno.h>
#include <fcntl.h>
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

void close_descriptors_except(int lowest, int keep, int limit) {
  // close_range (Linux 5.9) around `keep`; one close per descriptor before it.
  auto close_span = [limit](unsigned from, unsigned to) {  // both included
    if (from > to) return;
    if (::close_range(from, to, 0) == 0) return;
    for (unsigned fd = from; fd <= to && fd < static_cast<unsigned>(limit); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep > lowest) close_span(static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1));
  close_span(static_cast<unsigned>(keep >= lowest ? keep + 1 : lowest), ~0u);
}

}  // namespace tovra
