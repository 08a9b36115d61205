#pragma once

// Private to the Linux desktop: the Wayland side, and how the platform
// chooses between it and X11 (desktop_linux.cc).
//
// The choice is made by what the compositor offers, never by the desktop's
// name: screen copy, a virtual pointer and a virtual keyboard (wlroots'
// protocols: sway, Hyprland, river, labwc, Wayfire) give the wlroots
// backend; else the desktop portal's remote desktop and screen cast give
// the portal backend (desktop_portal.h); anything else is refused with a
// reason naming what is missing.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace tovra {

// The X11 desktop (desktop_x11.cc).
std::unique_ptr<DesktopPlatform> make_x11_desktop();

// The desktop of the Wayland compositor named by WAYLAND_DISPLAY. Connects
// on first use and keeps one connection, with its virtual pointer and
// keyboard, for the life of the process.
std::unique_ptr<DesktopPlatform> make_wayland_desktop();

// What the compositor lacks of the wlroots backend's protocols, in words;
// empty when it has them all. Fails when it cannot be reached.
Result<std::string> wlroots_missing();

// The seat's keyboard layout as the compositor describes it to its
// clients (XKB's text form).
Result<std::string> compositor_keymap();

// The activated window as the compositor's list of windows
// (zwlr_foreign_toplevel_manager_v1) describes it: its title and app id,
// each left out when the window has none. Nothing when no window is
// activated; the most recently activated when several are (one per seat).
// Fails when the compositor cannot be reached or keeps no such list. The
// list gives no process and no geometry.
struct ActivatedWindow {
  std::optional<std::string> title;
  std::optional<std::string> app_id;
};
Result<std::optional<ActivatedWindow>> activated_window();

// A reader of the focused window for one action: sway's IPC (SWAYSOCK)
// for the window, else the compositor's list of windows; the accessibility
// bus for the focused element.
std::unique_ptr<AccessibilityReader> make_wayland_accessibility();

}  // namespace tovra
