#pragma once

// Private to the Linux desktop: the desktop portal backend, for Wayland
// compositors without wlroots' protocols (GNOME, KDE Plasma). The portal
// (org.freedesktop.portal.Desktop on the session bus, spoken to with
// sd-bus) grants one remote desktop session with a screen cast, after the
// user consents in the desktop's own dialog; frames come from PipeWire,
// input goes through the portal's notify calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/desktop.h"
#include "platform/linux/portal_model.h"

namespace tovra {

// What the session bus's desktop portal lacks of what computer use needs,
// in words ("screen cast (org.freedesktop.portal.ScreenCast)"; both when
// there is no portal); empty when it offers both
// the remote desktop and the screen cast. Fails when the session bus
// cannot be reached. Asks the bus only; shows no dialog.
Result<std::string> portal_missing();

// The portal desktop. Its session is started on first use and kept for
// the life of the process.
std::unique_ptr<DesktopPlatform> make_portal_desktop();

namespace portal {

// Runs `fn` on a detached thread of its own, the session's start; throws
// std::system_error when no thread can be made, as std::thread does.
// Replaceable for tests (a system out of threads); not thread-safe to
// replace. A start that cannot begin fails the request that asked for it
// ("start the desktop portal's session: {the system's text}"), and the
// next request tries again.
using ThreadSpawner = void (*)(std::function<void()> fn);
void spawn_detached(std::function<void()> fn);
inline ThreadSpawner spawn_thread = spawn_detached;

// Frames of a session's screen-cast streams, read from PipeWire through
// the remote the portal opened (libpipewire-0.3, opened on first use).
// Keeps the last frame of each stream and the cursor position the streams
// report beside their frames. Thread-safe.
class FrameSource {
 public:
  virtual ~FrameSource() = default;

  // Connects to the remote `fd` (taken over) and to the streams' nodes.
  static Result<std::unique_ptr<FrameSource>> open(int fd, const std::vector<uint32_t>& nodes);

  // The frame sizes known so far, waiting up to `wait` until every stream
  // has one.
  virtual std::vector<FrameSize> sizes(std::chrono::milliseconds wait) = 0;

  // The stream's last frame, waiting up to `wait` for a first one.
  virtual Result<RgbaImage> frame(uint32_t node, std::chrono::milliseconds wait) = 0;

  // Where the cursor was last seen: the stream and frame pixel, and a count
  // that grows with every report. Nothing before any report, or when the
  // cursor is on none of the streams.
  struct Cursor {
    uint32_t node = 0;
    int32_t x = 0, y = 0;
    uint64_t serial = 0;
  };
  virtual std::optional<Cursor> cursor() = 0;

  // Why the streams stopped, once they did (the remote was lost).
  virtual std::optional<std::string> broken() = 0;
};

}  // namespace portal
}  // namespace tovra
