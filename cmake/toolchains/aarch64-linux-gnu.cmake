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

# No binfmt_misc needed: the emulator is named. -L gives it the target's
# loader and C library; the rest comes from /usr/lib/aarch64-linux-gnu.
find_program(TOVRA_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(TOVRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVRA_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
endif()
