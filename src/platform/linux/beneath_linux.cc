// Linux: openat2(2) with RESOLVE_BENEATH (kernel 5.6 and later).

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/beneath.h"

namespace tovra {

const int kLookupDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

namespace {

std::atomic<bool> missing{false};  // the kernel has no openat2
std::atomic<bool> enabled{true};

}  // namespace

void use_kernel_beneath(bool on) { enabled.store(on, std::memory_order_relaxed); }

int open_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  if (missing.load(std::memory_order_relaxed) || !enabled.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

int exchange_names(const char* a, const char* b) {
  return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

}  // namespace tovra
