#pragma once

// Whether computer use can work on this host, and why not. The verdict is
// computed afresh on every call (a permission granted while the runner
// runs counts at once); nothing is kept. Blocking (window-server round
// trips): call from a worker thread. Never fails: every negative finding
// is a verdict with a reason.

#include <optional>
#include <string>

#include "core/protocol.h"
#include "platform/desktop.h"

namespace tovra {

struct ComputerUseStatus {
  bool supported = false;
  std::string platform;                   // "linux", "macos"
  std::string screen_capture_permission;  // "granted" or "denied"
  std::string accessibility_permission;   // "granted" or "denied"
  std::optional<std::string> reason;      // when not supported
};

// The first failing check decides the reason: the session itself (e.g. a
// Wayland session), the display list, the input backend, then the
// permissions. Both permission words are filled in whatever fails.
ComputerUseStatus computer_use_status(DesktopPlatform& platform);

ComputerStatusPayload computer_status_payload(DesktopPlatform& platform);

// The text an action is refused with when `status` is negative; nothing
// when it may run.
std::optional<std::string> refusal(const ComputerUseStatus& status);

}  // namespace tovra
