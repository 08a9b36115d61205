#pragma once

#include <memory>

#include "core/error.h"

namespace tovra {

// Keeps the machine from sleeping while the runner runs.
//
// The session driver owns the one instance it asks for and calls start()
// and stop() from its own task; the object is not shared between threads.
// Both calls block briefly (process creation, a round trip to a system
// service). Destroying an inhibitor stops it. Whatever an implementation
// holds also ends with the process, so the machine is never kept awake by a
// runner that was killed before it could call stop().
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;

  // Begins keeping the machine awake. Does nothing and succeeds when this
  // inhibitor already does. Succeeds only once sleep is really being held
  // off; otherwise returns the reason and stays idle.
  virtual Result<void> start() = 0;

  // Lets the machine sleep again. Never fails; harmless when idle.
  virtual void stop() = 0;
};

// The platform's inhibitor, idle: it starts nothing until start(). Defined
// once per platform (a login-manager lock on Linux, a `caffeinate` child on
// macOS).
std::unique_ptr<SleepInhibitor> create_inhibitor();

}  // namespace tovra
