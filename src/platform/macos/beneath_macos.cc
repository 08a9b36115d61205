// macOS: no confined lookup in the kernel; callers walk the path
// themselves.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "platform/beneath.h"

namespace tovra {

#ifdef O_SEARCH
const int kLookupDirFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
const int kLookupDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

void use_kernel_beneath(bool) {}

int open_beneath(int, const char*, int, mode_t) {
  errno = ENOSYS;
  return -1;
}

int exchange_names(const char* a, const char* b) { return ::renamex_np(a, b, RENAME_SWAP); }

}  // namespace tovra
