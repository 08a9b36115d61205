#pragma once

// Displays as an action sees them: the sorted display list, the target of
// one action, the scaling rule of its screenshot, and the two mappings
// between screenshot pixels and global desktop coordinates.
//
// Pure functions over the platform's answers, except where they take the
// platform or an input backend (those block: call from a worker thread).
// Nothing is kept between actions.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/protocol.h"
#include "computer/screenshot.h"
#include "platform/desktop.h"

namespace tovra {

// A point in the scaled screenshot, (0, 0) at its top-left pixel.
using ScreenshotPoint = std::array<std::uint32_t, 2>;

// The largest screenshot an agent receives.
inline constexpr double kMaxScreenshotSide = 1568;
inline constexpr double kMaxScreenshotArea = 1'150'000;

// Rounds to the nearest integer, halves away from zero.
std::int64_t round_half_away(double v);

// The screenshot factor s and the scaled size of a capture of cw × ch.
struct ScreenshotSize {
  double factor = 1.0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
ScreenshotSize screenshot_size(std::uint32_t capture_width, std::uint32_t capture_height);

// The display chosen for one action.
struct DisplayTarget {
  double scale = 1.0;  // the display's scale factor, at least 1.0
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t capture_width = 1;  // max(1, round(width × scale))
  std::uint32_t capture_height = 1;
  DisplayInfo display;

  static DisplayTarget from(const DisplayInfo& display);
  ScreenshotSize screenshot() const { return screenshot_size(capture_width, capture_height); }
  bool contains(GlobalPoint p) const;
  // "primary:{id}" or "display:{id}".
  std::string display_string() const;
  ComputerScreenPayload into_screen_payload() const;
};

// The platform's displays, primary first, then by id. Fails with the
// platform's text, or "no display detected" when there is none.
Result<std::vector<DisplayInfo>> list_screens(DesktopPlatform& platform);

// The target of an action among `screens` (sorted, non-empty). With a
// display id: the first display it names ("display:{id}", "primary:{id}"
// for the primary only, or the bare id), else "display `{}` is not
// available". Without one: the display under the pointer when `input` can
// tell, else the first display.
Result<DisplayTarget> select_target(const std::vector<DisplayInfo>& screens,
                                    const std::optional<std::string>& display_id,
                                    InputBackend* input);

// Screenshot point to global point: "coordinate is required for this
// action" without a point, the out-of-bounds text outside the screenshot.
// The screenshot's corners map to the display's corners.
Result<GlobalPoint> scaled_point_to_global(const std::optional<ScreenshotPoint>& point,
                                           const DisplayTarget& target);

// Global point to screenshot point; nothing when the point is off the
// target display.
std::optional<ScreenshotPoint> global_to_screenshot(GlobalPoint p, const DisplayTarget& target);

// The pointer in screenshot coordinates of `target`: nothing when it is
// off that display; the backend's text when it cannot be read.
Result<std::optional<ScreenshotPoint>> current_cursor_position_in_screenshot(
    InputBackend& input, const DisplayTarget& target);

// Scales and encodes a capture; encode_screenshot in the runner.
using ScreenshotEncoder =
    std::function<Result<EncodedScreenshot>(const RgbaImage&, std::uint32_t, std::uint32_t)>;

// Captures the target and has `encode` fit it into the scaled size.
Result<ComputerScreenshotPayload> take_screenshot(DesktopPlatform& platform,
                                                  const DisplayTarget& target,
                                                  const ScreenshotEncoder& encode);

}  // namespace tovra
