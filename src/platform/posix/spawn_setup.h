#pragma once

// posix_spawn's attribute and file-action objects, destroyed on every path,
// and the state every child of the runner starts in.

#include <signal.h>
#include <spawn.h>

#include <initializer_list>

#include "platform/process.h"

namespace tovra {

class SpawnSetup {
 public:
  SpawnSetup() {
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    if ((error_ = posix_spawnattr_init(&attr_)) != 0) posix_spawn_file_actions_destroy(&actions_);
  }
  ~SpawnSetup() {
    if (error_ != 0) return;
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number that kept the objects from being made (then
  // nothing else may be called).
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

  // The last step, after every other file action: an empty signal mask,
  // the default action for `default_signals` (the runner ignores SIGPIPE;
  // whoever started it may ignore others), the attribute flags plus
  // `extra_flags`, and no descriptor but 0, 1 and 2. Returns 0 or the error
  // number of the failing call.
  int finish(short extra_flags, std::initializer_list<int> default_signals = {SIGPIPE}) {
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : default_signals) sigaddset(&defaults, sig);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    return keep_only_standard_fds(&actions_, &attr_);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int error_ = 0;
};

}  // namespace tovra
