#pragma once

// A frame of screen copy made into the image the user sees. Pure: no
// Wayland calls.
//
// The compositor hands an output's buffer as it holds it for the device:
// the mode's size, drawn already turned (and mirrored) by the output's
// transform, its rows perhaps stored bottom up (y-invert). The picture the
// user sees, in the orientation of the output's logical size, is the buffer
// turned back.

#include <cstdint>

#include "platform/desktop.h"

namespace tovra::wayland_frame {

struct Frame {
  const uint8_t* data = nullptr;
  uint32_t width = 0, height = 0, stride = 0;  // the buffer's, in pixels and bytes
  uint32_t format = 0;                         // wl_shm's format code
  bool y_invert = false;                       // rows stored bottom up
  int32_t transform = 0;                       // the output's wl_output.transform
};

// The frame in RGBA, turned back by its transform: width and height swap
// for the quarter turns (transforms 1, 3, 5 and 7). Fails for a format
// other than the 32-bit xRGB and xBGR ones or an unknown transform.
// `out`'s pixel storage is reused.
Result<void> to_rgba(const Frame& f, RgbaImage& out);

}  // namespace tovra::wayland_frame
