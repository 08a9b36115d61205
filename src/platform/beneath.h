#pragma once

// Opening a path beneath a directory with the kernel keeping the lookup
// there, where the system can: every component, symbolic links included,
// must stay below `dir_fd`, no absolute link and no ".." above it is taken,
// and no magic link (/proc/<pid>/fd/...) is followed.
//
// Where the system has no such lookup (macOS, an old Linux kernel, a
// seccomp filter refusing the call), open_beneath fails with ENOSYS and the
// caller follows the path itself one component at a time (handlers/
// confine.h). Any other failure only says that the kernel would not take the
// path as it stands: it may still be admitted by the slower walk (a link
// with an absolute target that points back inside, a parent to create).
//
// Thread-safe; -1 and errno on failure, like openat(2).

#include <sys/types.h>

namespace tovra {

// openat(dir_fd, path, flags | O_CLOEXEC, mode) confined beneath dir_fd.
int open_beneath(int dir_fd, const char* path, int flags, mode_t mode = 0);

// For tests of the walk that stands in where the system has no such
// lookup: false makes open_beneath fail with ENOSYS from then on.
void use_kernel_beneath(bool enabled);

// Flags for a descriptor that only anchors lookups of names beneath a
// directory (and can be a child's working directory): it needs no read
// permission where the system allows that (O_PATH, O_SEARCH).
extern const int kLookupDirFlags;

// Exchanges two names atomically (both must exist). For tests that swap a
// path's components while requests walk it. 0 or -1 and errno.
int exchange_names(const char* a, const char* b);

}  // namespace tovra
