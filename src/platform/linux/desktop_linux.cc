// Which desktop computer use drives on Linux: Wayland when the process has
// a compositor to talk to (WAYLAND_DISPLAY), X11 otherwise. An X11 program
// started on Xwayland sees both variables; the compositor is the desktop
// then, and X11 would reach only Xwayland's windows.

#include <cstdlib>

#include "platform/linux/desktop_wayland.h"

namespace tovra {

std::unique_ptr<DesktopPlatform> make_desktop_platform() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return make_wayland_desktop();
  return make_x11_desktop();
}

}  // namespace tovra
