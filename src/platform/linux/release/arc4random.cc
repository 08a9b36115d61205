// Linked into the release executable only (cmake/dependencies.cmake), with
// --wrap=arc4random: the static C++ runtime's std::random_device refers to
// arc4random, which glibc has only since 2.36, and the release runs on 2.34.
// Nothing of ours uses std::random_device; this keeps the reference local.

#include <sys/random.h>

#include <cstdint>

extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t v = 0;
  // getrandom(2) waits only until the kernel's pool is first ready, as arc4random does.
  while (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}
