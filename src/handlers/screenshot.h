#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "handlers/lanczos.h"

namespace tovra {

// The screenshot pipeline: an RGBA capture, resized with a three-lobe
// Lanczos filter when its size differs from the size asked for, encoded as
// PNG, and the PNG as standard base64 (RFC 4648, "=" padding).
//
// All of it is CPU work of some tens of milliseconds for a large display:
// call it from a worker thread, never from the event loop. Each call is
// independent; concurrent calls share nothing.

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The largest size of at most max_width × max_height with the aspect ratio
// of width × height (to the nearest pixel, halves up), each side at least 1.
// For a capture whose size is not the one its screenshot size was computed
// from; an image that has that size is resized to the screenshot size
// itself.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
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
// is not the image's own size. Sizes must be at least 1 × 1. An image whose
// every pixel is opaque is written without its alpha channel (a quarter
// less to compress); any other as RGBA. Error: "encode png: {libspng's text}".
Result<std::string> encode_png(RgbaView image, std::uint32_t out_width, std::uint32_t out_height,
                               const PngSettings& settings = {});

// encode_png's file in standard base64.
Result<std::string> encode_screenshot_png_base64(RgbaView image, std::uint32_t out_width,
                                                 std::uint32_t out_height);

}  // namespace tovra
