#pragma once

#include <sys/types.h>

#include <string>

#include "platform/power.h"

namespace tovra {

// Keeps the machine awake by running a helper program as a child process:
// `{program} -is -w {our pid}`, found through PATH, with standard input
// inherited and standard output and error sent to /dev/null. The "-w" tells
// the helper to end by itself when this process ends, so the inhibition
// never outlives the runner even when it is killed.
//
// The child is not watched after it starts; if it exits on its own nobody
// notices until stop() reaps it. Same threading rules as SleepInhibitor.
class ChildInhibitor : public SleepInhibitor {
 public:
  explicit ChildInhibitor(std::string program);
  ~ChildInhibitor() override;
  ChildInhibitor(const ChildInhibitor&) = delete;
  ChildInhibitor& operator=(const ChildInhibitor&) = delete;

  // Spawns the helper unless one is held. Error:
  // "failed to start {program}: {os_error_text}".
  Result<void> start() override;

  // Kills the held child with SIGKILL and reaps it; errors are ignored.
  void stop() override;

  // The held child's process id, or -1 when idle.
  pid_t child_pid() const { return child_; }

 private:
  void kill_and_reap();

  std::string program_;
  pid_t child_ = -1;
};

}  // namespace tovra
