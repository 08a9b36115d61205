// Linux: a process's children are listed by each of its threads in
// /proc/PID/task/TID/children.

#include <dirent.h>

#include <fstream>
#include <string>

#include "platform/process.h"

namespace tovra {

std::vector<int> process_children(int pid) {
  std::vector<int> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return children;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream list(tasks + "/" + e->d_name + "/children");
    for (int child; list >> child;) children.push_back(child);
  }
  ::closedir(dir);
  return children;
}

}  // namespace tovra
