#pragma once

// What the user would see in front after an action: the frontmost
// application, its window, the focused element, and whether the bare
// desktop is showing, read through the accessibility tree with the
// workspace as fallback. Each part says how well it could be read
// ("full", "partial", "unsupported"); what goes wrong becomes a capability
// word or a collection error, never a failure.
//
// Blocking (accessibility round trips, up to 150 ms of retries): call on
// the action's worker thread. Every element read is released on return.

#include <optional>

#include "core/protocol.h"
#include "computer/computer_input.h"
#include "platform/desktop.h"

namespace tovra {

// The desktop context. `sleep` waits between the retries of the focus.
ComputerDesktopContextPayload capture_desktop_context(AccessibilityReader& reader,
                                                      const Sleeper& sleep);

ComputerDesktopCapabilitiesPayload capabilities(std::string app, std::string window,
                                                std::string element);

// AXPosition and AXSize as a bounds object: x and y rounded (halves away
// from zero), width and height raised to 0, then rounded.
ComputerBoundsPayload round_bounds(const RawBounds& raw);

}  // namespace tovra
