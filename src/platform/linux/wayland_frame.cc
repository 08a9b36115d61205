#include "platform/linux/wayland_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include <wayland-client-core.h>

#include "wayland-client.h"

namespace tovra::wayland_frame {
namespace {

// Where the user's pixel (x, y) lies in the buffer, per wl_output.transform
// (checked against sway's outputs turned each of the eight ways): the buffer
// is the picture turned by the transform, so the picture is read back from
// column u and row v of the buffer, with
//   `swap`: u follows y and v follows x (the quarter turns);
//   `u_back`: u counts down from the buffer's right edge;
//   `v_back`: v counts up from its bottom edge.
struct Reading {
  bool swap, u_back, v_back;
};
constexpr Reading kReadings[8] = {
    {false, false, false},  // normal
    {true, false, true},    // 90: u = y, v = h-1-x
    {false, true, true},    // 180: u = w-1-x, v = h-1-y
    {true, true, false},    // 270: u = w-1-y, v = x
    {false, true, false},   // flipped: u = w-1-x, v = y
    {true, false, false},   // flipped-90: u = y, v = x
    {false, false, true},   // flipped-180: u = x, v = h-1-y
    {true, true, true},     // flipped-270: u = w-1-y, v = h-1-x
};

// One pixel to RGBA. Little-endian words: xRGB is 0xXXRRGGBB, xBGR
// 0xXXBBGGRR, and RGBA's bytes are the word 0xAABBGGRR.
template <bool kRgb>
inline uint32_t pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (kRgb) v = (v & 0xff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
  return v | 0xff000000u;
}

// `n` pixels from `src`, `step` bytes apart, into `dst`.
template <bool kRgb>
inline void run(const uint8_t* src, ptrdiff_t step, uint32_t n, uint8_t* dst) {
  if (step == 4) {  // the common case, one the compiler vectorises
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t v = pixel<kRgb>(src + 4 * i);
      std::memcpy(dst + 4 * i, &v, 4);
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = pixel<kRgb>(src + step * static_cast<ptrdiff_t>(i));
    std::memcpy(dst + 4 * i, &v, 4);
  }
}

// The picture's pixel (x, y) is at origin + x * step_x + y * step_y.
template <bool kRgb>
void copy(const uint8_t* origin, ptrdiff_t step_x, ptrdiff_t step_y, uint32_t w, uint32_t h,
          uint8_t* out) {
  const size_t row = size_t{w} * 4;
  if (step_x == 4 || step_x == -4) {
    for (uint32_t y = 0; y < h; ++y) {
      run<kRgb>(origin + step_y * static_cast<ptrdiff_t>(y), step_x, w, out + row * y);
    }
    return;
  }
  // A quarter turn reads the buffer down its columns: in tiles, so that the
  // rows a tile reads stay in the cache while it is copied.
  constexpr uint32_t kTile = 32;
  for (uint32_t y0 = 0; y0 < h; y0 += kTile) {
    const uint32_t y1 = std::min(h, y0 + kTile);
    for (uint32_t x0 = 0; x0 < w; x0 += kTile) {
      const uint32_t n = std::min(w - x0, kTile);
      for (uint32_t y = y0; y < y1; ++y) {
        run<kRgb>(origin + step_x * static_cast<ptrdiff_t>(x0) + step_y * static_cast<ptrdiff_t>(y),
                  step_x, n, out + row * y + size_t{x0} * 4);
      }
    }
  }
}

}  // namespace

Result<void> to_rgba(const Frame& f, RgbaImage& out) {
  bool rgb;
  switch (f.format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888:
      rgb = true;
      break;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888:
      rgb = false;
      break;
    default:
      return fail(fmt::format("capture display: the compositor offers pixel format {:#x}, which "
                              "is not read",
                              f.format));
  }
  if (f.transform < 0 || f.transform > 7) {
    return fail(fmt::format("capture display: the output has an unknown transform {}", f.transform));
  }
  Reading r = kReadings[f.transform];
  // Rows stored bottom up count the buffer's rows the other way.
  if (f.y_invert) r.v_back = !r.v_back;
  const auto stride = static_cast<ptrdiff_t>(f.stride);
  const ptrdiff_t step_u = r.u_back ? -4 : 4;
  const ptrdiff_t step_v = r.v_back ? -stride : stride;
  const uint8_t* origin = f.data + (r.u_back ? (ptrdiff_t{f.width} - 1) * 4 : 0) +
                          (r.v_back ? (ptrdiff_t{f.height} - 1) * stride : 0);
  out.width = r.swap ? f.height : f.width;
  out.height = r.swap ? f.width : f.height;
  out.pixels.resize(size_t{f.width} * f.height * 4);
  if (f.width == 0 || f.height == 0) return {};
  const ptrdiff_t step_x = r.swap ? step_v : step_u;
  const ptrdiff_t step_y = r.swap ? step_u : step_v;
  if (rgb) {
    copy<true>(origin, step_x, step_y, out.width, out.height, out.pixels.data());
  } else {
    copy<false>(origin, step_x, step_y, out.width, out.height, out.pixels.data());
  }
  return {};
}

}  // namespace tovra::wayland_frame
