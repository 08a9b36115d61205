#pragma once

// Turns a captured display into the PNG an agent sees: resized (three-lobe
// Lanczos) when its size is not the scaled size, encoded as PNG and then as
// standard base64. The computer-action code computes the scaled size; this
// only carries it out.
//
// Pure and blocking (a 2880×1800 capture takes tens of milliseconds): call
// from a worker thread, never the I/O thread. Thread-safe: calls share
// nothing.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "computer/lanczos.h"
#include "platform/desktop.h"

namespace tovra {

struct EncodedScreenshot {
  std::string base64;  // the PNG file, RFC 4648 standard alphabet with padding
  uint32_t width = 0;  // size of the encoded image
  uint32_t height = 0;
};

// Encodes `image` unchanged when it is exactly max_width × max_height;
// otherwise first resizes it to resized_size(...). Fails with the
// encoder's text ("encode png: ...").
Result<EncodedScreenshot> encode_screenshot(const RgbaImage& image, uint32_t max_width,
                                            uint32_t max_height);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size an image of width × height is resized to so that it fits within
// max_width × max_height with its aspect ratio. When the maximum is itself
// the image's size scaled by one factor and rounded (as the scaled size of
// a capture of the expected size is), it is that maximum exactly;
// otherwise the larger of the two fits that fill one side (the other side
// rounded half up), never a side of 0.
ImageSize resized_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                       std::uint32_t max_height);

// How hard zlib works and which PNG row filter is used. The defaults (the
// fastest level, no row filter, zlib's usual strategy) came out fastest and
// smallest on screens of text and close to the best on photographs; the
// benchmark under bench/ compares settings.
struct PngSettings {
  int compression_level = 1;
  int filter = 8;    // a libspng filter choice: SPNG_FILTER_CHOICE_NONE
  int strategy = 0;  // a zlib strategy: Z_DEFAULT_STRATEGY
};

// `image` as a PNG file of out_width × out_height pixels, resized when that
// is not the image's own size. An image whose every pixel is opaque is
// written without its alpha channel (a quarter less to compress); any other
// as RGBA. Error: "encode png: {libspng's text}", or "encode png: empty
// image" for a side of 0.
Result<std::string> encode_png(RgbaView image, std::uint32_t out_width, std::uint32_t out_height,
                               const PngSettings& settings = {});

}  // namespace tovra
