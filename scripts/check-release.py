#!/usr/bin/python3
"""Checks that a release executable runs on every Linux it is offered for.

The release is for any x86_64 or aarch64 Linux with glibc 2.34 or newer and
OpenSSL 3 (Ubuntu 22.04, RHEL 9, Debian 12 and later): it may need only the
libraries every such system has, and of them no version newer than these
systems carry. Read from the executable's dynamic section and symbol
versions (`objdump -p`, `objdump -T`); it must also be position-independent.

    /usr/bin/python3 scripts/check-release.py build/release/tovra

Exits 1, naming each fault, when any is found.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys

# The libraries a release may link, and the newest version of each one's
# symbols that every supported system has.
ALLOWED = {
    "libc.so.6": ("GLIBC", (2, 34)),
    "libm.so.6": ("GLIBC", (2, 34)),
    "ld-linux-x86-64.so.2": ("GLIBC", (2, 34)),
    "ld-linux-aarch64.so.1": ("GLIBC", (2, 34)),
    "libgcc_s.so.1": ("GCC", (7, 0, 0)),  # GCC 11's, RHEL 9's
    "libssl.so.3": ("OPENSSL", (3, 0, 0)),
    "libcrypto.so.3": ("OPENSSL", (3, 0, 0)),
}


def version_tuple(text: str) -> tuple[int, ...]:
    return tuple(int(p) for p in text.split("."))


def objdump_for(path: str) -> str:
    """The objdump that reads this executable's machine."""
    header = subprocess.run(["readelf", "-h", path], capture_output=True, text=True,
                            check=True).stdout
    if "AArch64" in header and shutil.which("aarch64-linux-gnu-objdump"):
        return "aarch64-linux-gnu-objdump"
    return "objdump"


def faults(path: str) -> list[str]:
    objdump = objdump_for(path)
    headers = subprocess.run([objdump, "-p", path], capture_output=True, text=True,
                             check=True).stdout
    symbols = subprocess.run([objdump, "-T", path], capture_output=True, text=True,
                             check=True).stdout
    found = []
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", headers, re.M)
    found += [f"needs {lib}, which not every system has" for lib in needed
              if lib not in ALLOWED]
    flags = re.search(r"^\s*FLAGS_1\s+(0x[0-9a-f]+)", headers, re.M)
    if not flags or not int(flags.group(1), 16) & 0x08000000:  # DF_1_PIE
        found.append("not a position-independent executable")
    # "... DF *UND*  0000000000000000 (GLIBC_2.36) arc4random"
    for m in re.finditer(r"\*UND\*\s+\S+\s+\(?([A-Z]+)_([0-9.]+)\)?\s+(\S+)", symbols):
        family, version, name = m.group(1), version_tuple(m.group(2)), m.group(3)
        limits = [limit for fam, limit in ALLOWED.values() if fam == family]
        if not limits:
            found.append(f"{name} needs {family}_{m.group(2)}: no such library is allowed")
        elif version > max(limits):
            newest = ".".join(map(str, max(limits)))
            found.append(f"{name} needs {family}_{m.group(2)}, newer than {family}_{newest}")
    return found


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    problems = faults(sys.argv[1])
    for p in problems:
        print(f"check-release: {sys.argv[1]}: {p}", file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"check-release: {sys.argv[1]}: links only universal libraries, glibc 2.34 at most, PIE")


if __name__ == "__main__":
    main()
