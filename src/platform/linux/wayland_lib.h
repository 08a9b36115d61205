#pragma once

// Private to the Wayland desktop (src/platform/linux/desktop_wayland*.cc).
//
// libwayland-client is opened with dlopen on first use, not linked: most
// runs never touch the desktop. The protocol code that wayland-scanner
// generates calls libwayland-client's functions by name (its requests are
// inline functions calling wl_proxy_marshal_flags and friends); this
// process defines those names itself, hidden from every other library, and
// forwards them to the opened library. So the generated headers are used
// as they are.

#include <wayland-client-core.h>

#include <chrono>
#include <string>

#include "core/error.h"

namespace tovra::wayland {

// Loads libwayland-client once per process; later calls return the same
// answer. "cannot load libwayland-client.so.0: ..." on failure.
Result<void> load();

// Waits until the compositor has handled every request sent so far and
// its events have been dispatched, for at most `timeout`. Fails with
// "{step}: ..." when the connection breaks or the compositor does not
// answer in time (the connection is of no further use then).
Result<void> roundtrip(wl_display* display, std::chrono::milliseconds timeout, const char* step);

// Reads and dispatches events until `done()` holds, for at most `timeout`.
template <class Done>
Result<void> dispatch_until(wl_display* display, std::chrono::milliseconds timeout,
                            const char* step, Done done);

// The connection's error in words: "lost the connection to the compositor"
// or the protocol error it raised.
std::string connection_error(wl_display* display);

// One read of the socket for at most `remaining`; dispatches what came.
// False when the connection failed; a timeout is true with nothing read.
bool read_once(wl_display* display, std::chrono::milliseconds remaining);

template <class Done>
Result<void> dispatch_until(wl_display* display, std::chrono::milliseconds timeout,
                            const char* step, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (wl_display_dispatch_pending(display) < 0) {
    return fail(std::string(step) + ": " + connection_error(display));
  }
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(std::string(step) + ": the compositor did not answer in time");
    if (!read_once(display, left)) return fail(std::string(step) + ": " + connection_error(display));
  }
  return {};
}

}  // namespace tovra::wayland
