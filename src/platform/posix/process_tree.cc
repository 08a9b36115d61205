// Signalling a process with everything it started.

#include <signal.h>

#include "platform/process.h"

namespace tovra {

std::vector<int> signal_process_tree(int pid, int sig) {
  // Stopped as found: a stopped process starts nothing new, so the walk
  // sees the whole tree.
  std::vector<int> tree{pid};
  ::kill(pid, SIGSTOP);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (int child : process_children(tree[i])) {
      ::kill(child, SIGSTOP);
      tree.push_back(child);
    }
  }
  for (int p : tree) ::kill(p, sig);
  for (int p : tree) ::kill(p, SIGCONT);
  return tree;
}

}  // namespace tovra
