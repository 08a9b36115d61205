# Cross-building for arm64 Linux on Debian: the aarch64 toolchain
# (g++-aarch64-linux-gnu) and the :arm64 -dev packages, which multiarch puts
# beside the native ones in /usr/lib/aarch64-linux-gnu (scripts/cross-arm64.sh
# installs both). Programs built here run through qemu-user: tests and
# gtest's discovery go through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and CMake packages of the target only; build tools
# (wayland-scanner, python) of the machine that builds.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# No binfmt_misc needed: the emulator is named. It runs programs with the
# target's own loader, /lib/ld-linux-aarch64.so.1 of libc6:arm64 (installed
# with the :arm64 -dev packages), so that the loader and the C library it
# loads from /lib/aarch64-linux-gnu are of one build. With
# `-L /usr/aarch64-linux-gnu` the emulator would take the loader of the
# cross toolchain's copy of glibc instead, while that loader still finds
# libc.so.6 of libc6:arm64: when Debian's stable updates have changed the
# layout of the loader's private data (2.36-8cross1 against 2.36-9+deb12u14:
# _rtld_global of 4512 and 4520 bytes), the first pthread_create loops
# forever on its list of cached stacks. The cross toolchain's copy serves
# only where libc6:arm64 is not installed, and then alone.
find_program(TOVRA_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(TOVRA_QEMU_AARCH64)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVRA_QEMU_AARCH64}")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVRA_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
  endif()
endif()
