#pragma once

// Turns a captured display into the PNG an agent sees: resized (three-lobe
// Lanczos) when it is larger than the scaled size, encoded as PNG and then
// as standard base64. The computer-action code computes the scaled size;
// this only carries it out.
//
// Pure and blocking (a 2880×1800 capture takes tens of milliseconds): call
// from a worker thread, never the I/O thread. Thread-safe.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace tovra {

struct EncodedScreenshot {
  std::string base64;  // the PNG file, RFC 4648 standard alphabet with padding
  uint32_t width = 0;  // size of the encoded image
  uint32_t height = 0;
};

// Encodes `image` unchanged when it is exactly max_width × max_height;
// otherwise first resizes it to fit within max_width × max_height, keeping
// its aspect ratio. Fails with the encoder's text.
Result<EncodedScreenshot> encode_screenshot(const RgbaImage& image, uint32_t max_width,
                                            uint32_t max_height);

}  // namespace tovra
