#pragma once

// Private to the X11 desktop: how its files hand pieces to each other.
// Includes no X11 header.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace tovra {

namespace x11 {
class Connection;
}

// An input backend posting XTest events over `connection`, which it keeps.
// Fails when the server has no XTest: "the X server has no XTEST extension".
Result<std::unique_ptr<InputBackend>> make_x11_input(std::shared_ptr<x11::Connection> connection);

// A reader of the active window (EWMH) for one action; connects on first
// use.
std::unique_ptr<AccessibilityReader> make_x11_accessibility();

// Why a Wayland session is refused, or nothing for any other session:
// WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland".
std::optional<std::string> wayland_refusal();

}  // namespace tovra
