#include "computer/computer_display.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "computer/desktop_context_text.h"

namespace tovra {

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::round(v)); }

namespace {

std::uint32_t at_least_one(double v) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, round_half_away(v)));
}

// round(v / (from − 1) × (to − 1)) clamped to [0, to − 1]; 0 when either
// side has a single position.
std::int64_t map_axis(double v, std::uint32_t from, std::uint32_t to) {
  if (from < 2 || to < 2) return 0;
  std::int64_t r = round_half_away(v / (from - 1.0) * (to - 1.0));
  return std::clamp<std::int64_t>(r, 0, to - 1);
}

}  // namespace

ScreenshotSize screenshot_size(std::uint32_t cw, std::uint32_t ch) {
  double w = cw, h = ch;
  double s =
      std::min({kMaxScreenshotSide / std::max(w, h), std::sqrt(kMaxScreenshotArea / (w * h)), 1.0});
  return {s, at_least_one(s * w), at_least_one(s * h)};
}

DisplayTarget DisplayTarget::from(const DisplayInfo& d) {
  DisplayTarget t;
  // At most four decimals: the system's float carries noise beyond them
  // (1.333 is 1.33299994...).
  t.scale = std::max(1.0, std::round(static_cast<double>(d.scale) * 1e4) / 1e4);
  t.origin_x = d.origin_x;
  t.origin_y = d.origin_y;
  t.width = d.width;
  t.height = d.height;
  t.capture_width = at_least_one(d.width * t.scale);
  t.capture_height = at_least_one(d.height * t.scale);
  t.display = d;
  return t;
}

bool DisplayTarget::contains(GlobalPoint p) const {
  std::int64_t x = p.x, y = p.y;
  return origin_x <= x && x < std::int64_t{origin_x} + width && origin_y <= y &&
         y < std::int64_t{origin_y} + height;
}

std::string DisplayTarget::display_string() const {
  return fmt::format("{}:{}", display.primary ? "primary" : "display", display.id);
}

ComputerScreenPayload DisplayTarget::into_screen_payload() const {
  return {display_string(), origin_x,      origin_y,       width,
          height,           capture_width, capture_height, scale};
}

Result<std::vector<DisplayInfo>> list_screens(DesktopPlatform& platform) {
  auto screens = platform.list_displays();
  if (!screens) return screens;
  std::sort(screens->begin(), screens->end(), [](const DisplayInfo& a, const DisplayInfo& b) {
    if (a.primary != b.primary) return a.primary;
    return a.id < b.id;
  });
  if (screens->empty()) return fail("no display detected");
  return screens;
}

Result<DisplayTarget> select_target(const std::vector<DisplayInfo>& screens,
                                    const std::optional<std::string>& display_id,
                                    InputBackend* input) {
  if (!display_id) {
    if (input) {
      if (auto p = input->pointer_position()) {
        for (const auto& d : screens) {
          if (DisplayTarget::from(d).contains(*p)) return DisplayTarget::from(d);
        }
      }
    }
    return DisplayTarget::from(screens.front());
  }
  std::string wanted(trim_space(*display_id));
  for (const auto& d : screens) {
    std::string id = std::to_string(d.id);
    if (wanted == "display:" + id || (d.primary && wanted == "primary:" + id) || wanted == id) {
      return DisplayTarget::from(d);
    }
  }
  return fail(fmt::format("display `{}` is not available", wanted));
}

Result<GlobalPoint> scaled_point_to_global(const std::optional<ScreenshotPoint>& point,
                                           const DisplayTarget& target) {
  if (!point) return fail("coordinate is required for this action");
  auto [x, y] = *point;
  ScreenshotSize size = target.screenshot();
  if (x >= size.width || y >= size.height) {
    return fail(fmt::format("coordinate [{}, {}] is outside the current screenshot bounds {}x{}", x,
                            y, size.width, size.height));
  }
  std::int64_t gx = map_axis(x, size.width, target.width);
  std::int64_t gy = map_axis(y, size.height, target.height);
  return GlobalPoint{static_cast<std::int32_t>(target.origin_x + gx),
                     static_cast<std::int32_t>(target.origin_y + gy)};
}

std::optional<ScreenshotPoint> global_to_screenshot(GlobalPoint p, const DisplayTarget& target) {
  if (!target.contains(p)) return std::nullopt;
  ScreenshotSize size = target.screenshot();
  double dx = std::int64_t{p.x} - target.origin_x;
  double dy = std::int64_t{p.y} - target.origin_y;
  return ScreenshotPoint{static_cast<std::uint32_t>(map_axis(dx, target.width, size.width)),
                         static_cast<std::uint32_t>(map_axis(dy, target.height, size.height))};
}

Result<std::optional<ScreenshotPoint>> current_cursor_position_in_screenshot(
    InputBackend& input, const DisplayTarget& target) {
  auto p = input.pointer_position();
  if (!p) return fail(std::move(p.error()));
  return global_to_screenshot(*p, target);
}

Result<ComputerScreenshotPayload> take_screenshot(DesktopPlatform& platform,
                                                  const DisplayTarget& target,
                                                  const ScreenshotEncoder& encode) {
  auto image = platform.capture_display(target.display);
  if (!image) return fail(std::move(image.error()));
  ScreenshotSize size = target.screenshot();
  auto png = encode(*image, size.width, size.height);
  if (!png) return fail(std::move(png.error()));
  ComputerScreenshotPayload out;
  out.media_type = "image/png";
  out.data_url = "data:image/png;base64," + png->base64;
  out.base64 = std::move(png->base64);
  out.scaled_width_px = png->width;
  out.scaled_height_px = png->height;
  out.scale_factor = size.factor;
  return out;
}

}  // namespace tovra
