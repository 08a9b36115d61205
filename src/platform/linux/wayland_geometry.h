#pragma once

// The Wayland desktop's arithmetic of outputs and pointer positions. Pure
// functions; no Wayland here.
//
// Coordinates are the compositor's logical pixels, like macOS points: an
// output at scale 2 of 2560 × 1600 pixels is 1280 × 800 of them.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace tovra::wayland_geometry {

// One output as wl_output and xdg-output describe it.
struct Output {
  uint32_t name = 0;                     // the registry's name
  bool has_logical = false;              // xdg-output described it
  int32_t x = 0, y = 0;                  // logical position (xdg-output)
  int32_t logical_w = 0, logical_h = 0;  // logical size (xdg-output)
  int32_t geometry_x = 0, geometry_y = 0;  // wl_output's position (often 0, 0)
  int32_t mode_w = 0, mode_h = 0;          // the current mode, in pixels, unrotated
  int32_t transform = 0;                   // wl_output.transform
  int32_t integer_scale = 1;               // wl_output.scale (whole numbers only)
  uint32_t id = 0;  // the display's id by its name (display_ids.h); 0: the registry's name serves
};

// The display an output is: xdg-output's logical position and size, and
// the mode's width (turned as the output shows it) over the logical width
// as its scale, fractional scales included. Without xdg-output, wl_output's
// position and whole-number scale. A zero size for an output not yet
// described.
DisplayInfo display_of(const Output& o);

// Marks the primary display: the one at the origin, else the first.
void mark_primary(std::vector<DisplayInfo>& displays);

// An absolute pointer motion: `x` of `x_extent` across the box around all
// displays (and `y` down it), aimed at the middle of the target's pixel so
// that no rounding on the way moves it to a neighbour. Nothing when there
// is no display.
struct AbsoluteMotion {
  uint32_t x = 0, y = 0, x_extent = 0, y_extent = 0;
  friend bool operator==(const AbsoluteMotion&, const AbsoluteMotion&) = default;
};
std::optional<AbsoluteMotion> absolute_motion(GlobalPoint target,
                                              const std::vector<DisplayInfo>& displays);

}  // namespace tovra::wayland_geometry
