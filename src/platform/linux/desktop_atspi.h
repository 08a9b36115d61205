#pragma once

// Private to the Linux desktop: the focused control of the active window,
// read through the desktop's accessibility bus (AT-SPI). X11 knows windows
// but not the controls inside them; toolkits publish those on that bus.
// Includes no GLib or AT-SPI header.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace tovra::atspi {

// The element that has the keyboard focus in the active top-level window
// of the application with process id `pid` (the active window's process as
// the window manager reports it; 0 when unknown, and then the first active
// window of any application). Null when the bus is not up, the application
// does not publish itself on it, nothing there is focused, or it does not
// answer in time.
//
// The element's texts and flags map as follows: title is the accessible
// name, role the toolkit's role name ("push button", "text"), description
// the accessible description, value the text of a text control (never of a
// password field), editable, enabled and focused the states of the same
// name; it has no subrole. Its window and top-level element are the active
// window it was found in.
//
// Any thread; calls into the bus are serialised process-wide. The library
// is opened on first use; a bus that is lost stays unused until the runner
// restarts.
std::unique_ptr<AccessibleElement> focused_element(int64_t pid);

// The element that has the keyboard focus in the top-level window named
// `title`, when exactly one window of all those published on the bus has
// that name and it is active: for a desktop that names its focused window
// but not the window's process. Null otherwise, and in the cases above.
// The element and its window map as above; its pid is its application's.
std::unique_ptr<AccessibleElement> focused_element_in(const std::string& title);

}  // namespace tovra::atspi
