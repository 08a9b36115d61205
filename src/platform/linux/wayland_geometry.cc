#include "platform/linux/wayland_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tovra::wayland_geometry {
namespace {

// The scale the compositor set, as the simplest number of at most four
// decimals that gives the logical size from the mode's: a scale of 1.5 on
// 1280 pixels gives 853, and 1280 / 853 is 1.5006, not what was set.
double set_scale(int32_t pixel_w, int32_t pixel_h, uint32_t w, uint32_t h) {
  const double exact = static_cast<double>(pixel_w) / w;
  double unit = 1;
  for (int decimals = 0; decimals <= 4; ++decimals, unit *= 10) {
    const double s = std::round(exact * unit) / unit;
    if (s > 0 && std::llround(pixel_w / s) == w && std::llround(pixel_h / s) == h) return s;
  }
  return std::round(exact * 10000) / 10000;
}

}  // namespace

DisplayInfo display_of(const Output& o) {
  // A quarter turn (transforms 1, 3, 5, 7) swaps the mode's sides.
  const bool turned = (o.transform & 1) != 0;
  const int32_t pixel_w = turned ? o.mode_h : o.mode_w;
  const int32_t pixel_h = turned ? o.mode_w : o.mode_h;
  DisplayInfo d;
  d.id = o.id != 0 ? o.id : o.name;
  if (o.has_logical && o.logical_w > 0 && o.logical_h > 0) {
    d.origin_x = o.x;
    d.origin_y = o.y;
    d.width = static_cast<uint32_t>(o.logical_w);
    d.height = static_cast<uint32_t>(o.logical_h);
  } else {
    const int32_t s = std::max(o.integer_scale, 1);
    d.origin_x = o.geometry_x;
    d.origin_y = o.geometry_y;
    d.width = static_cast<uint32_t>(std::max(pixel_w / s, 0));
    d.height = static_cast<uint32_t>(std::max(pixel_h / s, 0));
  }
  d.scale = d.width > 0 && d.height > 0 && pixel_w > 0
                ? static_cast<float>(set_scale(pixel_w, pixel_h, d.width, d.height))
                : 1.0f;
  return d;
}

void mark_primary(std::vector<DisplayInfo>& displays) {
  auto primary = std::find_if(displays.begin(), displays.end(),
                              [](auto& d) { return d.origin_x == 0 && d.origin_y == 0; });
  if (primary == displays.end()) primary = displays.begin();
  for (auto& d : displays) d.primary = &d == &*primary;
}

std::optional<AbsoluteMotion> absolute_motion(GlobalPoint target,
                                              const std::vector<DisplayInfo>& displays) {
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const DisplayInfo& d : displays) {
    if (d.width == 0 || d.height == 0) continue;
    x0 = std::min<int64_t>(x0, d.origin_x);
    y0 = std::min<int64_t>(y0, d.origin_y);
    x1 = std::max<int64_t>(x1, int64_t{d.origin_x} + d.width);
    y1 = std::max<int64_t>(y1, int64_t{d.origin_y} + d.height);
  }
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  // In half pixels: 2v + 1 of 2 × extent is the middle of pixel v.
  auto half = [](int64_t v, int64_t lo, int64_t hi) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v - lo, 0, hi - lo - 1) * 2 + 1);
  };
  return AbsoluteMotion{half(target.x, x0, x1), half(target.y, y0, y1),
                        static_cast<uint32_t>((x1 - x0) * 2), static_cast<uint32_t>((y1 - y0) * 2)};
}

}  // namespace tovra::wayland_geometry
