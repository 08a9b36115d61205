// macOS: the kernel lists a process's children through libproc.

#include <libproc.h>

#include "platform/process.h"

namespace tovra {

std::vector<int> process_children(int pid) {
  std::vector<int> children(256);
  for (;;) {
    int bytes = ::proc_listchildpids(pid, children.data(),
                                     static_cast<int>(children.size() * sizeof(int)));
    if (bytes <= 0) return {};
    std::size_t n = static_cast<std::size_t>(bytes) / sizeof(int);
    if (n < children.size()) {
      children.resize(n);
      return children;
    }
    children.resize(children.size() * 2);
  }
}

}  // namespace tovra
