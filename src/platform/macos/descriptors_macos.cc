// macOS: no SOCK_CLOEXEC; the flag is set right after. A child started in
// between by another thread is covered by POSIX_SPAWN_CLOEXEC_DEFAULT.

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/descriptors.h"

namespace tovra {

int cloexec_socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace tovra
