#!/usr/bin/python3
"""Finds Linux-only calls, flags, headers and paths outside src/platform/linux.

The runner is built for Linux and macOS; everything specific to one system
lives in src/platform/<system>/. A compile of the shared sources with the
GNU extensions hidden is not an option with g++: libstdc++ itself needs
them. So this check reads the sources for a list of names that exist on
Linux (glibc, the Linux kernel's headers) and not on macOS: a use of any of
them in a shared file would break the macOS build or its behaviour.

Checked: every .cc and .h under src/ except src/platform/linux/. Comments
are ignored. Library sources are also checked for Linux-only file system
paths (/proc, /sys); unit tests may probe those at run time.

    /usr/bin/python3 scripts/check-portability.py    # exit 1 and a list when something is found
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# Calls and variables of glibc or Linux that macOS's C library lacks (or has
# with another meaning).
CALLS = """
    memrchr rawmemchr strchrnul mempcpy canonicalize_file_name get_current_dir_name
    pipe2 accept4 dup3 ppoll eventfd timerfd_create timerfd_settime signalfd
    epoll_create epoll_create1 epoll_ctl epoll_wait epoll_pwait
    inotify_init inotify_init1 inotify_add_watch
    pidfd_open pidfd_send_signal pidfd_getfd pidfd_spawn pidfd_spawnp
    malloc_trim mallopt malloc_usable_size malloc_stats mallinfo mallinfo2
    mremap sendfile splice vmsplice tee copy_file_range fallocate statx syncfs
    close_range posix_spawn_file_actions_addclosefrom_np
    memfd_create name_to_handle_at open_by_handle_at getdents getdents64
    gettid prctl sched_getcpu getauxval secure_getenv program_invocation_name
    program_invocation_short_name euidaccess eaccess getresuid getresgid setresuid setresgid
    pthread_getattr_np pthread_tryjoin_np pthread_timedjoin_np sysinfo statfs64 fstatfs64
    error_at_line qsort_r
""".split()

# Flags and constants found only in Linux's headers.
FLAGS = """
    O_PATH O_TMPFILE O_NOATIME O_DIRECT O_LARGEFILE
    SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE
    MAP_POPULATE MAP_HUGETLB MAP_LOCKED MAP_GROWSDOWN
    AT_EMPTY_PATH RENAME_NOREPLACE RENAME_EXCHANGE
    EFD_CLOEXEC EFD_NONBLOCK TFD_CLOEXEC TFD_NONBLOCK SFD_CLOEXEC
    EPOLLIN EPOLLOUT EPOLLET EPOLL_CLOEXEC IN_CLOEXEC
    M_MMAP_THRESHOLD M_TRIM_THRESHOLD M_ARENA_MAX M_TOP_PAD
    PR_SET_PDEATHSIG PR_SET_NAME CLOCK_BOOTTIME SCHED_IDLE SCHED_BATCH
    F_SETPIPE_SZ F_GETPIPE_SZ F_OFD_SETLK F_OFD_SETLKW
""".split()

HEADERS = r"""
    malloc\.h sys/epoll\.h sys/eventfd\.h sys/timerfd\.h sys/signalfd\.h sys/inotify\.h
    sys/sendfile\.h sys/pidfd\.h sys/prctl\.h sys/sysinfo\.h sys/vfs\.h sys/statfs\.h
    sys/sysmacros\.h sys/fsuid\.h sys/klog\.h sys/personality\.h sys/syscall\.h
    pty\.h utmp\.h mntent\.h error\.h argp\.h features\.h
    linux/.* asm/.* gnu/.* bits/.* systemd/.*
""".split()

PATHS = [r'"/proc[/"]', r'"/sys/', r'"/dev/shm']

name_re = re.compile(r"\b(" + "|".join(map(re.escape, CALLS + FLAGS)) + r")\b")
header_re = re.compile(r"#\s*include\s*<(" + "|".join(HEADERS) + r")>")
path_re = re.compile("|".join(PATHS))


def strip_comments(text: str) -> str:
    """Blanks out comments, keeping line numbers and string literals."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main() -> int:
    linux_only = REPO / "src" / "platform" / "linux"
    found = []
    for path in sorted((REPO / "src").rglob("*")):
        if path.suffix not in (".cc", ".h") or linux_only in path.parents:
            continue
        is_test = path.name.endswith("_test.cc")
        lines = strip_comments(path.read_text(errors="replace")).splitlines()
        for number, line in enumerate(lines, 1):
            hits = [m.group(0) for m in header_re.finditer(line)]
            hits += [m.group(1) for m in name_re.finditer(line)]
            if not is_test:
                hits += [m.group(0) for m in path_re.finditer(line)]
            for hit in hits:
                found.append(f"{path.relative_to(REPO)}:{number}: {hit}")
    if found:
        print("Linux-only names outside src/platform/linux (move them behind an interface in "
              "src/platform/*.h):", file=sys.stderr)
        for f in found:
            print("  " + f, file=sys.stderr)
        return 1
    print("portability check: no Linux-only names outside src/platform/linux")
    return 0


if __name__ == "__main__":
    sys.exit(main())
